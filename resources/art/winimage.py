"""Writers of the Windows picture files the resource scripts take: 24-bit
BMP files and 256-colour ICO files."""
import struct


def bmp(path, w, h, draw):
    """draw(x, y) gives the (r, g, b) of each pixel, top row first."""
    row = (w * 3 + 3) & ~3
    pixels = b"".join(b"".join(struct.pack("BBB", *reversed(draw(x, y))) for x in range(w)) + b"\0" * (row - w * 3)
                      for y in range(h - 1, -1, -1))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(head + info + pixels)


def ico(path, images, palette):
    """images: (size, rows) pairs, rows[y][x] an index into palette; index 0
    is transparent."""
    palette = list(palette) + [(0, 0, 0)] * (256 - len(palette))
    blobs = []
    for size, px in images:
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
        pal = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in palette)
        blobs.append((size, head + pal + xor + andm))
    out = struct.pack("<HHH", 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    for size, data in blobs:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 8, len(data), offset)
        offset += len(data)
    out += b"".join(d for _, d in blobs)
    with open(path, "wb") as f:
        f.write(out)
