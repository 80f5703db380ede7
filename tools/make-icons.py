#!/usr/bin/env python3
"""Draws the bundle icons (a round badge: a teal ring around a deep lake-blue centre, the same
artwork as the program's default window icon) into icons/: PNG files, an ICO and an ICNS that
carry PNG images."""
import math
import struct
import sys
import zlib
from pathlib import Path


def badge(size):
    rows = []
    c = size / 2
    outer = c - size / 32
    ring = outer * 11.5 / 15
    for y in range(size):
        row = bytearray([0])  # PNG filter type: none
        for x in range(size):
            r = math.hypot(x + 0.5 - c, y + 0.5 - c)
            coverage = min(max(outer - r, 0.0), 1.0)
            colour = (0x4F, 0xD1, 0xC5) if r > ring else (0x1D, 0x3B, 0x53)
            row += bytes(colour) + bytes([round(coverage * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(badge(size), 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    out.mkdir(parents=True, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    (out / "32x32.png").write_bytes(p32)
    (out / "128x128.png").write_bytes(p128)
    (out / "128x128@2x.png").write_bytes(p256)
    (out / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))
    (out / "icon.icns").write_bytes(icns([(b"ic07", p128), (b"ic08", p256)]))


if __name__ == "__main__":
    main()
