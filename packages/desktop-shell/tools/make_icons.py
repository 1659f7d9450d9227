#!/usr/bin/env python3
"""Writes the shell's icon files: solid #0D1321 squares made for this project (no
third-party artwork). Usage: make_icons.py <icons folder>. The files are committed; run
this again only to change them."""
import struct
import sys
import zlib
from pathlib import Path

COLOUR = bytes([0x0D, 0x13, 0x21, 0xFF])


def png(side: int) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + COLOUR * side for _ in range(side))  # filter 0 per row
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def icns(images: dict) -> bytes:
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images.items())
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images: list) -> bytes:
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for side, data in images:
        dim = 0 if side >= 256 else side
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "32x32.png").write_bytes(png(32))
    (out / "128x128.png").write_bytes(png(128))
    (out / "128x128@2x.png").write_bytes(png(256))
    # ICNS types holding PNG data: ic07 128 px, ic08 256 px, ic11 32 px (16@2x).
    (out / "icon.icns").write_bytes(icns({b"ic11": png(32), b"ic07": png(128), b"ic08": png(256)}))
    (out / "icon.ico").write_bytes(ico([(32, png(32)), (256, png(256))]))


if __name__ == "__main__":
    main()
