#!/usr/bin/env python3
"""Draws the program's icon from one set of shapes and writes it in the forms it is shipped in.

Only the standard library is used, so the icon can be rebuilt anywhere:
    python3 assets/make_icon.py assets/tarnwick.ico          multi-size ICO (the window icon)
    python3 assets/make_icon.py --png 48 out.png             one PNG of the given size
    python3 assets/make_icon.py --svg out.svg                the same shapes as SVG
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


# The shapes, in units of the icon's side.
FRAME = (0.03, 0.03, 0.97, 0.97, 0.22)
BODY = (0.25, 0.46, 0.75, 0.82, 0.07)
SHACKLE_CENTRE, SHACKLE_OUTER, SHACKLE_INNER, SHACKLE_FOOT = (0.5, 0.40), 0.19, 0.115, 0.50
KEYHOLE_CENTRE, KEYHOLE_RADIUS, KEYHOLE_SLOT = (0.5, 0.60), 0.055, (0.475, 0.525, 0.72)


def rounded_rect(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies inside the rounded rectangle."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and left <= x <= right and top <= y <= bottom


def shackle(x, y):
    """The padlock's bow: a half ring over two short legs."""
    (cx, cy), outer, inner = SHACKLE_CENTRE, SHACKLE_OUTER, SHACKLE_INNER
    if y <= cy:
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        return inner ** 2 <= d2 <= outer ** 2
    legs = (cx - outer <= x <= cx - inner) or (cx + inner <= x <= cx + outer)
    return legs and y <= SHACKLE_FOOT


def keyhole(x, y):
    (cx, cy), left, right, bottom = KEYHOLE_CENTRE, *KEYHOLE_SLOT
    return (x - cx) ** 2 + (y - cy) ** 2 <= KEYHOLE_RADIUS ** 2 or (left <= x <= right and cy <= y <= bottom)


def sample(x, y):
    """Colour and opacity of one point of the unit square."""
    if not rounded_rect(x, y, *FRAME):
        return None
    if keyhole(x, y):
        return ACCENT
    if rounded_rect(x, y, *BODY) or shackle(x, y):
        return CREAM
    t = (x + y) / 2
    return tuple(round(a + (b - a) * t) for a, b in zip(TEAL_TOP, TEAL_BOTTOM))


def render(size):
    rows = []
    # Large sizes need fewer samples per pixel for the same smoothness, and stay quick to build.
    n = SUPERSAMPLE if size <= 256 else 2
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


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def svg():
    side = 256

    def u(value):
        return round(value * side, 2)

    def rect(left, top, right, bottom, radius, fill):
        return (f'<rect x="{u(left)}" y="{u(top)}" width="{u(right - left)}" height="{u(bottom - top)}" '
                f'rx="{u(radius)}" fill="{fill}"/>')

    (cx, cy), outer, inner = SHACKLE_CENTRE, SHACKLE_OUTER, SHACKLE_INNER
    bow = (f"M{u(cx - outer)},{u(SHACKLE_FOOT)} L{u(cx - outer)},{u(cy)} "
           f"A{u(outer)},{u(outer)} 0 0 1 {u(cx + outer)},{u(cy)} L{u(cx + outer)},{u(SHACKLE_FOOT)} "
           f"L{u(cx + inner)},{u(SHACKLE_FOOT)} L{u(cx + inner)},{u(cy)} "
           f"A{u(inner)},{u(inner)} 0 0 0 {u(cx - inner)},{u(cy)} L{u(cx - inner)},{u(SHACKLE_FOOT)} Z")
    (kx, ky), left, right, bottom = KEYHOLE_CENTRE, *KEYHOLE_SLOT
    return "\n".join([
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" viewBox="0 0 {side} {side}">',
        '<defs><linearGradient id="teal" x1="0" y1="0" x2="1" y2="1">'
        f'<stop offset="0" stop-color="{hex_colour(TEAL_TOP)}"/>'
        f'<stop offset="1" stop-color="{hex_colour(TEAL_BOTTOM)}"/></linearGradient></defs>',
        rect(*FRAME, 'url(#teal)'),
        f'<path d="{bow}" fill="{hex_colour(CREAM)}"/>',
        rect(*BODY, hex_colour(CREAM)),
        f'<circle cx="{u(kx)}" cy="{u(ky)}" r="{u(KEYHOLE_RADIUS)}" fill="{hex_colour(ACCENT)}"/>',
        rect(left, ky, right, bottom, 0, hex_colour(ACCENT)),
        "</svg>",
        "",
    ])


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--png":
        size = int(args[1])
        with open(args[2], "wb") as out:
            out.write(png(size, render(size)))
        return
    if len(args) == 2 and args[0] == "--svg":
        with open(args[1], "w", encoding="ascii") as out:
            out.write(svg())
        return
    target = args[0] if args else "tarnwick.ico"
    images = [(size, png(size, render(size))) for size in SIZES]
    with open(target, "wb") as out:
        out.write(ico(images))


if __name__ == "__main__":
    main()
