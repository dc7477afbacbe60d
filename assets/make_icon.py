#!/usr/bin/env python3
"""Draws the window icon and writes it as a multi-size ICO with PNG images inside.

Only the standard library is used, so the icon can be rebuilt anywhere:
    python3 assets/make_icon.py assets/tarnwick.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4

TEAL_TOP = (0x21, 0x43, 0x50)
TEAL_BOTTOM = (0x23, 0x6C, 0x73)
CREAM = (0xFB, 0xF7, 0xF1)
ACCENT = (0xC9, 0x6D, 0x32)


def rounded_rect(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies inside the rounded rectangle."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and left <= x <= right and top <= y <= bottom


def shackle(x, y):
    """The padlock's bow: a half ring over two short legs."""
    cx, cy, outer, inner = 0.5, 0.40, 0.19, 0.115
    if y <= cy:
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        return inner ** 2 <= d2 <= outer ** 2
    legs = (cx - outer <= x <= cx - inner) or (cx + inner <= x <= cx + outer)
    return legs and y <= 0.50


def keyhole(x, y):
    return (x - 0.5) ** 2 + (y - 0.60) ** 2 <= 0.055 ** 2 or (0.475 <= x <= 0.525 and 0.60 <= y <= 0.72)


def sample(x, y):
    """Colour and opacity of one point of the unit square."""
    if not rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.22):
        return None
    if keyhole(x, y):
        return ACCENT
    if rounded_rect(x, y, 0.25, 0.46, 0.75, 0.82, 0.07) or shackle(x, y):
        return CREAM
    t = (x + y) / 2
    return tuple(round(a + (b - a) * t) for a, b in zip(TEAL_TOP, TEAL_BOTTOM))


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # PNG filter type "none"
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(n):
                for sx in range(n):
                    colour = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        hits += 1
            if hits:
                row += bytes((r // hits, g // hits, b // hits, round(255 * hits / (n * n))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, image in images:
        dimension = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return directory + entries + data


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "tarnwick.ico"
    images = [(size, png(size, render(size))) for size in SIZES]
    with open(target, "wb") as out:
        out.write(ico(images))


if __name__ == "__main__":
    main()
