#!/usr/bin/env python3
"""Draws the shell extensions' pictures: the overlay icon (48, 32 and 16
pixels at 256 colours) and the context menu's marks (13 x 13 and 12 x 12)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "art"))
from winimage import bmp, ico  # noqa: E402


def lock(size):
    """A padlock in the lower left quarter; 0 is transparent."""
    px = [[0] * size for _ in range(size)]
    s = size / 16.0
    def box(x0, y0, x1, y1, c):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = c
    box(1, 9, 9, 16, 2)      # body
    box(2, 10, 8, 15, 3)     # face
    box(2, 5, 3, 10, 4)      # shackle left
    box(7, 5, 8, 10, 4)      # shackle right
    box(2, 4, 8, 5, 4)       # shackle top
    box(4, 11, 6, 14, 1)     # key hole
    return px


PALETTE = [(0, 0, 0), (40, 40, 40), (30, 90, 180), (80, 150, 230), (90, 90, 90)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    ico(os.path.join(out, "overlay.ico"), [(s, lock(s)) for s in (48, 32, 16)], PALETTE)
    white = (255, 255, 255)
    bmp(os.path.join(out, "mark_product.bmp"), 13, 13, lambda x, y: (30, 90, 180) if 2 <= x <= 10 and 2 <= y <= 10 else white)
    bmp(os.path.join(out, "mark_shred.bmp"), 12, 12, lambda x, y: (200, 50, 40) if (x + y) % 3 == 0 else white)
    bmp(os.path.join(out, "mark_encrypt.bmp"), 13, 13, lambda x, y: (40, 140, 60) if 3 <= x <= 9 and y >= 5 else white)
    bmp(os.path.join(out, "mark_decrypt.bmp"), 13, 13, lambda x, y: (200, 150, 30) if 3 <= x <= 9 and y >= 5 else white)


if __name__ == "__main__":
    main()
