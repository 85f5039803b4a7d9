#!/usr/bin/env python3
"""Draws the status-bar icon: a 64 x 64 RGBA PNG of a database drum.

Usage: make-tray-icon.py OUT.png

The output is deterministic (same bytes on every run), so the committed file
can be checked against a fresh run. The drum is three stacked discs in light
grey with a transparent background, so it reads on dark and light bars alike;
edges are smoothed by sampling each pixel on a 4 x 4 grid. The file is padded
with a text chunk to a fixed size of 4,228 bytes.
"""
import struct
import sys
import zlib

SIZE = 64
SUB = 4  # samples per pixel edge
FILE_SIZE = 4228

# Geometry in pixel units: the drum's centre line, half width and the
# half height of each disc's elliptic rim.
CX = 32.0
RX = 22.0
RY = 7.0
TOP = 12.0       # centre of the top rim
BOTTOM = 52.0    # centre of the bottom rim
BANDS = (25.3, 38.6)  # centres of the two seams between the discs
SEAM = 1.6       # half thickness of a seam
EDGE = 2.2       # thickness of the outline

BODY = (214, 221, 230)
TOP_FACE = (240, 244, 248)
LINE = (120, 134, 152)


def inside_ellipse(x, y, cy, rx=RX, ry=RY):
    return ((x - CX) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def sample(x, y):
    """Colour (r, g, b) or None for transparent at a point."""
    in_body = abs(x - CX) <= RX and TOP <= y <= BOTTOM
    in_bottom = inside_ellipse(x, y, BOTTOM)
    in_top = inside_ellipse(x, y, TOP)
    if not (in_body or in_bottom or in_top):
        return None
    # Outline: close to the outer silhouette.
    shrunk = (abs(x - CX) <= RX - EDGE and TOP <= y <= BOTTOM) or \
        inside_ellipse(x, y, BOTTOM, RX - EDGE, RY - EDGE) or \
        inside_ellipse(x, y, TOP, RX - EDGE, RY - EDGE)
    if not shrunk:
        return LINE
    if in_top:
        # The top face with its rim drawn as a line.
        if not inside_ellipse(x, y, TOP, RX - EDGE, RY - EDGE):
            return LINE
        return TOP_FACE
    # The seams: the lower half of an ellipse at each band.
    for cy in BANDS:
        if y >= cy:
            d = ((x - CX) / RX) ** 2 + ((y - cy) / RY) ** 2
            if abs(d - 1.0) * RY <= SEAM:
                return LINE
    # A soft vertical shade across the body.
    t = (x - (CX - RX)) / (2 * RX)
    shade = 1.0 - 0.18 * abs(t - 0.35) * 2
    return tuple(min(255, int(c * shade)) for c in BODY)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c is not None:
                        covered += 1
                        for i in range(3):
                            acc[i] += c[i]
            if covered:
                row += bytes(acc[i] // covered for i in range(3))
                row.append(covered * 255 // (SUB * SUB))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + \
        struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    idat = zlib.compress(render(), 9)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    tail = chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    keyword = b"Comment\0"
    room = FILE_SIZE - len(head) - len(tail) - 12 - len(keyword)
    if room < 0:
        sys.exit(f"the drawing needs {-room} bytes more than {FILE_SIZE}")
    text = chunk(b"tEXt", keyword + (b"Velmora status-bar icon " * 200)[:room])
    png = head + text + tail
    assert len(png) == FILE_SIZE
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
