#!/usr/bin/env python3
"""Draws the Quillamore Helper icon and writes every form the project uses.

    icons/draw_icon.py          # rewrites the files below from scratch

  icon.png    512x512 RGBA PNG (packaging, desktop entry)
  icon.rgba   the same 512x512 image as raw 8-bit RGBA rows (built into the program)
  icon.ico    16, 32, 48 and 256 px PNG entries
  icon.icns   16, 32, 128, 256, 512 and 1024 px PNG entries

The image: a violet rounded square with a white ring and tail (a "Q"), and a
green status dot cut out of the square. Every size is drawn from the same shapes with signed
distance fields, so small sizes stay sharp instead of being scaled down.
Uses only the Python standard library.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TOP = (139, 92, 246)      # gradient of the square, top to bottom
BOTTOM = (91, 33, 182)
INK = (255, 255, 255)
DOT = (74, 222, 128)


def sd_round_rect(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def sd_ring(x, y, cx, cy, radius, width):
    return abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def sd_capsule(x, y, ax, ay, bx, by, width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    h = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * h, py - dy * h) - width / 2


def sd_circle(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def coverage(distance):
    """Share of a one-pixel square covered by the shape at this distance."""
    return max(0.0, min(1.0, 0.5 - distance))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def render(size):
    """Returns size*size RGBA pixels, row by row, as bytes."""
    s = size / 512.0  # the shapes are laid out on a 512 grid
    out = bytearray(size * size * 4)
    for row in range(size):
        y = (row + 0.5) / s
        base = mix(TOP, BOTTOM, row / max(1, size - 1))
        for col in range(size):
            x = (col + 0.5) / s
            # Distances are measured on the 512 grid; coverage wants pixels.
            square = coverage(sd_round_rect(x, y, 256, 256, 240, 108) * s)
            if square <= 0.0:
                continue
            ink = max(coverage(sd_ring(x, y, 244, 240, 122, 54) * s),
                      coverage(sd_capsule(x, y, 282, 290, 386, 394, 54) * s))
            colour = mix(base, INK, ink)
            ring = coverage(sd_circle(x, y, 396, 128, 50) * s)
            colour = mix(colour, base, ring)
            dot = coverage(sd_circle(x, y, 396, 128, 34) * s)
            colour = mix(colour, DOT, dot)
            i = (row * size + col) * 4
            out[i:i + 4] = bytes((round(colour[0]), round(colour[1]), round(colour[2]), round(square * 255)))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """images: [(size, png bytes)]; PNG entries as Windows Vista and later read them."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


ICNS_TYPES = {16: b"icp4", 32: b"icp5", 128: b"ic07", 256: b"ic08", 512: b"ic09", 1024: b"ic10"}


def icns(images):
    body = b"".join(ICNS_TYPES[size] + struct.pack(">I", 8 + len(data)) + data for size, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    pngs = {}
    for size in (16, 32, 48, 128, 256, 512, 1024):
        rgba = render(size)
        pngs[size] = png(size, rgba)
        if size == 512:
            write("icon.rgba", rgba)
            write("icon.png", pngs[size])
    write("icon.ico", ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))
    write("icon.icns", icns([(s, pngs[s]) for s in (16, 32, 128, 256, 512, 1024)]))


if __name__ == "__main__":
    main()
