#!/usr/bin/env python3
"""Writes a small photo tree for the window's tests: distinct PNG photos in
"camera", copies of some of them under other names in "backup", and a text
file. Usage: make_photos.py FOLDER"""
import os
import struct
import sys
import zlib


def png(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\x00" + bytes(rgb) * width
    raw = zlib.compress(row * height)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


def main():
    root = sys.argv[1]
    camera = os.path.join(root, "camera")
    backup = os.path.join(root, "backup")
    os.makedirs(camera, exist_ok=True)
    os.makedirs(backup, exist_ok=True)
    colours = [(200, 40, 30), (30, 160, 60), (40, 60, 200), (220, 180, 20), (120, 30, 160)]
    for i, c in enumerate(colours):
        data = png(48 + i, 36 + i, c)
        with open(os.path.join(camera, f"IMG_{1000 + i}.png"), "wb") as f:
            f.write(data)
        if i < 3:
            with open(os.path.join(backup, f"copy of IMG_{1000 + i}.png"), "wb") as f:
                f.write(data)
    with open(os.path.join(camera, "notes.txt"), "w") as f:
        f.write("trip notes\n")


if __name__ == "__main__":
    main()
