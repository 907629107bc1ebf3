#!/usr/bin/env python3
"""Draws the uninstaller's pictures: the program icon (32 x 32 at 256
colours) and the two pictures of its dialog (160 x 280 and 340 x 280)."""
import os
import struct
import sys


def bmp(path, w, h, draw):
    row = (w * 3 + 3) & ~3
    pixels = b"".join(b"".join(struct.pack("BBB", *reversed(draw(x, y))) for x in range(w)) + b"\0" * (row - w * 3)
                      for y in range(h - 1, -1, -1))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(head + info + pixels)


def ico(path, size):
    px = [[2 if 4 <= x < size - 4 and 6 <= y < size - 4 else (1 if 8 <= x < size - 8 and 2 <= y < 8 else 0)
           for x in range(size)] for y in range(size)]
    palette = [(0, 0, 0), (150, 150, 150), (190, 40, 40)] + [(0, 0, 0)] * 253
    xor = b"".join(bytes(px[size - 1 - y]) for y in range(size))
    mrow = ((size + 31) // 32) * 4
    andm = b""
    for y in range(size):
        bits = bytearray(mrow)
        for x in range(size):
            if px[size - 1 - y][x] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        andm += bytes(bits)
    head = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, len(xor) + len(andm), 0, 0, 256, 0)
    pal = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in palette)
    data = head + pal + xor + andm
    out = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(data), 22) + data
    with open(path, "wb") as f:
        f.write(out)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    ico(os.path.join(out, "uninstall.ico"), 32)
    bmp(os.path.join(out, "uninstall_left.bmp"), 160, 280,
        lambda x, y: (40 + y // 4, 70 + y // 5, 140 + y // 4))
    bmp(os.path.join(out, "uninstall_right.bmp"), 340, 280,
        lambda x, y: (245, 245, 245) if not (40 <= y <= 44 and 20 <= x <= 320) else (40, 70, 140))


if __name__ == "__main__":
    main()
