#!/usr/bin/env python3
"""Draws the uninstaller's pictures: the program icon (32 x 32 at 256
colours) and the two pictures of its dialog (160 x 280 and 340 x 280)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "art"))
from winimage import bmp, ico  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    size = 32
    px = [[2 if 4 <= x < size - 4 and 6 <= y < size - 4 else (1 if 8 <= x < size - 8 and 2 <= y < 8 else 0)
           for x in range(size)] for y in range(size)]
    ico(os.path.join(out, "uninstall.ico"), [(size, px)], [(0, 0, 0), (150, 150, 150), (190, 40, 40)])
    bmp(os.path.join(out, "uninstall_left.bmp"), 160, 280, lambda x, y: (40 + y // 4, 70 + y // 5, 140 + y // 4))
    # The page behind the dialog's texts: white, as the dialog itself.
    bmp(os.path.join(out, "uninstall_right.bmp"), 340, 280, lambda x, y: (255, 255, 255))


if __name__ == "__main__":
    main()
