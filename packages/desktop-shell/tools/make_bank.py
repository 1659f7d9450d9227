#!/usr/bin/env python3
"""Makes the shipped instrument bank from a Debian SoundFont 3 file.

Debian's SoundFont 3 banks end their odd-sized "smpl" chunk, the last of the "sdta" LIST,
without the RIFF pad byte. The copy gets the pad byte inside that LIST, and the LIST's and
the RIFF's sizes grow by one; every other byte is kept.

    make_bank.py SOURCE DESTINATION
"""
import os
import struct
import sys


def repad(data: bytearray) -> bytearray:
    at = 12
    while at + 12 <= len(data):
        size = struct.unpack_from("<I", data, at + 4)[0]
        if data[at:at + 4] == b"LIST" and data[at + 8:at + 12] == b"sdta" and size & 1 and at + 8 + size <= len(data):
            data[at + 8 + size:at + 8 + size] = b"\0"
            struct.pack_into("<I", data, at + 4, size + 1)
            struct.pack_into("<I", data, 4, struct.unpack_from("<I", data, 4)[0] + 1)
            break
        at += 8 + size + (size & 1)
    return data


def main() -> int:
    source, destination = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        data = repad(bytearray(f.read()))
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    temporary = destination + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, destination)
    return 0


if __name__ == "__main__":
    sys.exit(main())
