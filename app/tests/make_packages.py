#!/usr/bin/env python3
"""Demo release packages: tovi.zip (the demo browser and a few files) and
bin.zip (a runtime folder with a libcef.dll stand-in).

    make_packages.py OUT_DIR TOVI_EXE [RUNTIME_TAG [LIBCEF_MB]]

RUNTIME_TAG goes into version.txt of the runtime, so two runtime releases
differ; LIBCEF_MB sizes the libcef.dll stand-in (default 2), half noise and
half text like real binaries. Contents are fixed (seeded), so builds repeat
byte for byte."""
import os
import random
import sys
import zipfile


def add(z, name, data):
    info = zipfile.ZipInfo(name, date_time=(2021, 9, 11, 1, 11, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    z.writestr(info, data)


def main():
    out, exe = sys.argv[1], sys.argv[2]
    tag = sys.argv[3] if len(sys.argv) > 3 else "2.0.1"
    half = (int(sys.argv[4]) if len(sys.argv) > 4 else 2) << 19
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    with zipfile.ZipFile(os.path.join(out, "tovi.zip.tmp"), "w") as z:
        with open(exe, "rb") as f:
            add(z, "tovi.exe", f.read())
        add(z, "locales/zh-CN.txt", "企业浏览器\n".encode())
        add(z, "readme.txt", b"Enterprise browser demo release\r\n")
    os.replace(os.path.join(out, "tovi.zip.tmp"), os.path.join(out, "tovi.zip"))
    with zipfile.ZipFile(os.path.join(out, "bin.zip.tmp"), "w") as z:
        lib = rng.randbytes(half) + b"libcef stand-in\n" * (half // 16)
        add(z, "libcef.dll", lib)
        add(z, "icudtl.dat", rng.randbytes(200000))
        add(z, "version.txt", tag.encode())
    os.replace(os.path.join(out, "bin.zip.tmp"), os.path.join(out, "bin.zip"))


if __name__ == "__main__":
    main()
