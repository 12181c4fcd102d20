#!/usr/bin/env python3
"""The program icon: the logo of logo.py in the sizes Windows uses.

    icon.py OUT.ico

16, 32 and 48 pixels as 32-bit bitmaps with alpha (every Windows version
draws those), 256 pixels as PNG (Vista and later), each drawn afresh by
logo.py at its size."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SIZES = (16, 32, 48, 256)
HERE = os.path.dirname(os.path.abspath(__file__))


def logo_rgba(size):
    """Rows of RGBA bytes, top row first, as logo.py draws them."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "logo.rgba")
        subprocess.run([sys.executable, os.path.join(HERE, "logo.py"), str(size), out], check=True)
        with open(out, "rb") as f:
            data = f.read()
    if len(data) != size * size * 4:
        sys.exit("icon.py: logo.py gave %d bytes for %d px" % (len(data), size))
    return [data[y * size * 4:(y + 1) * size * 4] for y in range(size)]


def png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """BITMAPINFOHEADER (height doubled: colour and mask), BGRA bottom-up,
    then the AND mask (1 = transparent), rows padded to 32 bits."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    stride = ((size + 31) // 32) * 4
    for row in reversed(rows):
        bits = bytearray(stride)
        for x in range(size):
            r, g, b, a = row[x * 4:x * 4 + 4]
            colour += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: icon.py OUT.ico")
    images = []
    for size in SIZES:
        rows = logo_rgba(size)
        images.append((size, png(size, rows) if size >= 256 else dib(size, rows)))
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out = sys.argv[1]
    # Complete or not at all under the final name.
    with open(out + ".tmp", "wb") as f:
        f.write(head + entries + b"".join(d for _, d in images))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
