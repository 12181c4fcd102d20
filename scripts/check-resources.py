#!/usr/bin/env python3
"""Reads the version resource and the icon back from a built exe and compares
them with the build's settings, the logo and the README.

    check-resources.py EXE --version X.Y.Z --product TEXT --description TEXT
        --company TEXT --copyright TEXT --original-name NAME
        --logo logo.py --readme FILE|DIR...

Exits 1 with one line per difference."""
import argparse
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
ICON_SIZES = [16, 32, 48, 256]


class PE:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        nsec, = struct.unpack_from("<H", d, pe + 6)
        optsize, = struct.unpack_from("<H", d, pe + 20)
        opt = pe + 24
        magic, = struct.unpack_from("<H", d, opt)
        dirs = opt + (96 if magic == 0x10B else 112)
        self.rsrc_rva, _ = struct.unpack_from("<II", d, dirs + 2 * 8)
        self.sections = []
        for i in range(nsec):
            s = opt + optsize + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def at(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %#x outside every section" % rva)

    def directory(self, off):
        """Entries (name or id, is_dir, offset) of a resource directory, in file order."""
        d, base = self.data, self.at(self.rsrc_rva)
        named, ids = struct.unpack_from("<HH", d, base + off + 12)
        out = []
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", d, base + off + 16 + 8 * i)
            if name & 0x80000000:
                p = base + (name & 0x7FFFFFFF)
                n, = struct.unpack_from("<H", d, p)
                name = d[p + 2:p + 2 + 2 * n].decode("utf-16-le")
            out.append((name, bool(target & 0x80000000), target & 0x7FFFFFFF))
        return out

    def resources(self, rtype):
        """[(name, bytes)] of one resource type, first language of each, in directory order."""
        for name, is_dir, off in self.directory(0):
            if name == rtype and is_dir:
                out = []
                for rname, _, roff in self.directory(off):
                    _, _, loff = self.directory(roff)[0]
                    rva, size = struct.unpack_from("<II", self.data, self.at(self.rsrc_rva) + loff)
                    out.append((rname, self.data[self.at(rva):self.at(rva) + size]))
                return out
        return []


def version_info(blob):
    """(fixed file and product version tuples, {string name: value})."""
    def node(p):
        length, vlen, vtype = struct.unpack_from("<HHH", blob, p)
        end = blob.index(b"\0\0", p + 6)
        while (end - (p + 6)) % 2:
            end = blob.index(b"\0\0", end + 1)
        key = blob[p + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        return length, vlen, vtype, key, value

    length, vlen, _, key, value = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("no VS_VERSION_INFO")
    sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", blob, value)
    if sig != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")
    fixed = ((fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF), (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
    strings = {}

    def walk(p, end):
        while p < end:
            length, vlen, vtype, key, value = node(p)
            if length == 0:
                break
            if vtype == 1 and vlen and not key.startswith(("StringFileInfo", "VarFileInfo")) and len(key) != 8:
                strings[key] = blob[value:value + 2 * vlen].decode("utf-16-le").rstrip("\0")
            else:
                walk(value + (vlen if vtype == 0 else 0), p + length)
            p = (p + length + 3) & ~3

    walk((value + vlen + 3) & ~3, length)
    return fixed, strings


def icon_pixels(image):
    """(width, height, RGBA rows top first) of one RT_ICON image: PNG or DIB."""
    if image[:8] == b"\x89PNG\r\n\x1a\n":
        p, idat, w = 8, b"", 0
        while p < len(image):
            n, = struct.unpack_from(">I", image, p)
            kind = image[p + 4:p + 8]
            body = image[p + 8:p + 8 + n]
            if kind == b"IHDR":
                w, h, depth, ctype = struct.unpack_from(">IIBB", body)
                if (depth, ctype) != (8, 6):
                    raise ValueError("PNG not 8-bit RGBA")
            elif kind == b"IDAT":
                idat += body
            p += 12 + n
        raw = zlib.decompress(idat)
        rows, stride, prev = [], w * 4, bytearray(w * 4)
        for y in range(h):
            ftype, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for i in range(stride):
                a = line[i - 4] if i >= 4 else 0
                b = prev[i]
                c = prev[i - 4] if i >= 4 else 0
                if ftype == 1:
                    line[i] = (line[i] + a) & 255
                elif ftype == 2:
                    line[i] = (line[i] + b) & 255
                elif ftype == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                elif ftype == 4:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            rows.append(bytes(line))
            prev = line
        return w, h, rows
    size, w, h2, planes, bpp = struct.unpack_from("<IiiHH", image)
    if bpp != 32:
        raise ValueError("icon bitmap of %d bits" % bpp)
    h = h2 // 2
    rows = []
    for y in range(h):
        src = image[size + (h - 1 - y) * w * 4:size + (h - y) * w * 4]
        rows.append(b"".join(bytes((src[i + 2], src[i + 1], src[i], src[i + 3])) for i in range(0, len(src), 4)))
    return w, h, rows


def logo_rows(logo, size):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "logo.rgba")
        subprocess.run([sys.executable, logo, str(size), out], check=True)
        data = open(out, "rb").read()
    return [data[y * size * 4:(y + 1) * size * 4] for y in range(size)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    for opt in ("version", "product", "description", "company", "copyright", "original-name", "logo"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--readme", nargs="+", required=True)
    a = ap.parse_args()
    errors = []
    pe = PE(a.exe)

    versions = pe.resources(RT_VERSION)
    if len(versions) != 1:
        errors.append("%d version resources" % len(versions))
    else:
        (fixed_file, fixed_product), strings = version_info(versions[0][1])
        want = tuple(int(x) for x in a.version.split(".")) + (0,)
        for what, got in (("file", fixed_file), ("product", fixed_product)):
            if got != want:
                errors.append("fixed %s version %s, not %s" % (what, got, want))
        expected = {"ProductName": a.product, "FileDescription": a.description, "CompanyName": a.company,
                    "LegalCopyright": a.copyright, "OriginalFilename": a.original_name,
                    "FileVersion": a.version, "ProductVersion": a.version}
        for key, value in expected.items():
            if strings.get(key) != value:
                errors.append("%s is %r, not %r" % (key, strings.get(key), value))

    groups = pe.resources(RT_GROUP_ICON)
    if not groups:
        errors.append("no icon")
    else:
        name, group = groups[0]
        if name != "MAINICON":
            errors.append("the first icon is %r, not MAINICON" % (name,))
        icons = dict(pe.resources(RT_ICON))
        _, _, count = struct.unpack_from("<HHH", group)
        sizes = []
        for i in range(count):
            w, h, _, _, _, bpp, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            w, h = w or 256, h or 256
            sizes.append(w)
            if icon_id not in icons:
                errors.append("icon image %d missing" % icon_id)
                continue
            pw, ph, rows = icon_pixels(icons[icon_id])
            if (pw, ph) != (w, h):
                errors.append("icon image %d is %dx%d, its entry says %dx%d" % (icon_id, pw, ph, w, h))
            elif rows != logo_rows(a.logo, w):
                errors.append("the %d px icon is not the logo" % w)
        if sorted(sizes) != ICON_SIZES:
            errors.append("icon sizes %s, not %s" % (sorted(sizes), ICON_SIZES))

    # Every version the README names for the installer is this one.
    files = []
    for r in a.readme:
        files += sorted(glob.glob(os.path.join(r, "*.md"))) if os.path.isdir(r) else [r] if os.path.exists(r) else []
    named = []
    for path in files:
        for m in re.finditer(r"[Vv]ersion of the installer: \*\*([0-9.]+)\*\*", open(path, encoding="utf-8").read()):
            named.append(m.group(1))
            if m.group(1) != a.version:
                errors.append("%s names version %s" % (path, m.group(1)))
    if not named:
        errors.append("no README names the installer's version")

    for e in errors:
        print("%s: %s" % (os.path.basename(a.exe), e))
    if not errors:
        print("%s: version %s, %s, icon %s px from the logo" % (os.path.basename(a.exe), a.version, a.product,
                                                              "/".join(map(str, ICON_SIZES))))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
