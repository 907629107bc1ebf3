#!/usr/bin/env python3
"""Draws the shell extensions' pictures: the overlay icon (48, 32 and 16
pixels at 256 colours) and the context menu's marks (13 x 13 and 12 x 12)."""
import os
import struct
import sys


def lock(size):
    """A padlock in the lower left quarter; 0 is transparent."""
    px = [[0] * size for _ in range(size)]
    s = size / 16.0
    def box(x0, y0, x1, y1, c):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = c
    box(1, 9, 9, 16, 2)      # body, gold
    box(2, 10, 8, 15, 3)     # face
    box(2, 5, 3, 10, 4)      # shackle left
    box(7, 5, 8, 10, 4)      # shackle right
    box(2, 4, 8, 5, 4)       # shackle top
    box(4, 11, 6, 14, 1)     # key hole
    return px


PALETTE = [(0, 0, 0), (40, 40, 40), (30, 90, 180), (80, 150, 230), (90, 90, 90)] + [(0, 0, 0)] * 251


def ico(path, sizes):
    images = []
    for size in sizes:
        px = lock(size)
        row = (size + 3) & ~3
        xor = b"".join(bytes(px[size - 1 - y]) + b"\0" * (row - size) for y in range(size))
        mrow = ((size + 31) // 32) * 4
        andm = b""
        for y in range(size):
            bits = bytearray(mrow)
            for x in range(size):
                if px[size - 1 - y][x] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            andm += bytes(bits)
        head = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, len(xor) + len(andm), 0, 0, 256, 0)
        pal = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
        images.append((size, head + pal + xor + andm))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 8, len(data), offset)
        offset += len(data)
    out += b"".join(d for _, d in images)
    with open(path, "wb") as f:
        f.write(out)


def bmp(path, w, h, draw):
    row = (w * 3 + 3) & ~3
    pixels = b""
    for y in range(h - 1, -1, -1):
        line = b"".join(struct.pack("BBB", *reversed(draw(x, y))) for x in range(w))
        pixels += line + b"\0" * (row - w * 3)
    head = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(head + info + pixels)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    ico(os.path.join(out, "overlay.ico"), (48, 32, 16))
    white = (255, 255, 255)
    bmp(os.path.join(out, "mark_product.bmp"), 13, 13, lambda x, y: (30, 90, 180) if 2 <= x <= 10 and 2 <= y <= 10 else white)
    bmp(os.path.join(out, "mark_shred.bmp"), 12, 12, lambda x, y: (200, 50, 40) if (x + y) % 3 == 0 else white)
    bmp(os.path.join(out, "mark_encrypt.bmp"), 13, 13, lambda x, y: (40, 140, 60) if 3 <= x <= 9 and y >= 5 else white)
    bmp(os.path.join(out, "mark_decrypt.bmp"), 13, 13, lambda x, y: (200, 150, 30) if 3 <= x <= 9 and y >= 5 else white)


if __name__ == "__main__":
    main()
