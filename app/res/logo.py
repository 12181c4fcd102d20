#!/usr/bin/env python3
"""The product logo, drawn from geometry: a blue globe with a white orbit
and a light spot, on a transparent background.

    logo.py SIZE OUT.bmp     32-bit BMP with straight alpha, SIZE x SIZE
    logo.py SIZE OUT.rgba    raw RGBA rows, top row first (for icon makers)

One source for the main window's picture and the program icon: every size
is drawn afresh from the same shapes, 4x4 supersampled, never scaled."""
import math
import struct
import sys

SAMPLES = 4


def shade(x, y):
    """Colour (r, g, b, a) of one point of the unit square (0..1, y down)."""
    cx, cy = x - 0.5, y - 0.5
    r = math.hypot(cx, cy)
    # The orbit: an ellipse tilted by -25 degrees, crossing in front of the globe.
    t = math.radians(-25)
    ox = cx * math.cos(t) + cy * math.sin(t)
    oy = -cx * math.sin(t) + cy * math.cos(t)
    orbit = math.hypot(ox / 0.49, oy / 0.17)
    on_orbit = abs(orbit - 1.0) < 0.075
    front = oy > -0.02
    if on_orbit and (front or r > 0.40):
        return (255, 255, 255, 255)
    if r <= 0.40:
        # Globe: deep blue at the rim to a lighter blue at the top left.
        k = min(1.0, math.hypot(cx + 0.14, cy + 0.14) / 0.55)
        rr = int(70 + (20 - 70) * k)
        gg = int(160 + (90 - 160) * k)
        bb = int(245 + (190 - 245) * k)
        # Two meridians and the equator, faint.
        if abs(cx) < 0.018 or abs(cy) < 0.018 or abs(math.hypot(cx / 0.55, cy) - 0.40) < 0.012:
            rr, gg, bb = (rr + 255) // 2, (gg + 255) // 2, (bb + 255) // 2
        return (rr, gg, bb, 255)
    return (0, 0, 0, 0)


def draw(size):
    """Rows of (r, g, b, a), top row first, antialiased."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / n
            if acc[3]:
                row.append(tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(alpha)),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def write_bmp(path, rows):
    size = len(rows)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, size, size, 1, 32, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def write_rgba(path, rows):
    with open(path, "wb") as f:
        for row in rows:
            for px in row:
                f.write(bytes(px))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: logo.py SIZE OUT.bmp|OUT.rgba")
    size = int(sys.argv[1])
    rows = draw(size)
    out = sys.argv[2]
    (write_rgba if out.endswith(".rgba") else write_bmp)(out, rows)


if __name__ == "__main__":
    main()
