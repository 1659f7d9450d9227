#!/usr/bin/env python3
"""Writes the shipped copy of a SoundFont bank: when the "sdta" list ends an odd-sized
chunk without its RIFF pad byte, the pad byte is inserted and the enclosing list and RIFF
sizes are raised by one; any other bank is copied unchanged.

usage: make_shipped_bank.py SOURCE DESTINATION
"""
import os
import struct
import sys


def shipped(data: bytes) -> bytes:
    b = bytearray(data)
    at = 12
    while at + 12 <= len(b):
        size = struct.unpack_from("<I", b, at + 4)[0]
        if b[at:at + 4] == b"LIST" and b[at + 8:at + 12] == b"sdta" and size & 1 and at + 8 + size <= len(b):
            b.insert(at + 8 + size, 0)
            struct.pack_into("<I", b, at + 4, size + 1)
            struct.pack_into("<I", b, 4, struct.unpack_from("<I", b, 4)[0] + 1)
            break
        at += 8 + size + (size & 1)
    return bytes(b)


def main() -> int:
    source, destination = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        data = shipped(f.read())
    os.makedirs(os.path.dirname(os.path.abspath(destination)), exist_ok=True)
    temporary = destination + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, destination)
    return 0


if __name__ == "__main__":
    sys.exit(main())
