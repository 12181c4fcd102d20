#!/usr/bin/env bash
# The 32-bit tovi-unpack in the lane, with both extraction workers busy: a
# package of many files (stored and deflated, small and large, Chinese
# names, empty files, folders) comes out byte for byte as Python's zipfile
# reads it, run after run (a lost per-thread state shows as a crash, a hang
# or a wrong file, not always on the first run).
#   unpack_test.sh WINE_DIR UNPACK_EXE WORK [RUNS]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:?WINE_DIR} unpack=${2:?UNPACK_EXE} work=${3:?WORK} runs=${4:-3}
rm -rf "$work" && mkdir -p "$work"
work=$(cd "$work" && pwd)

/usr/bin/python3 - "$work/package.zip" <<'EOF' || exit 1
import os, random, sys, zipfile
rng = random.Random(17)
words = [b"tovi", b"\xe4\xbc\x81\xe4\xb8\x9a", b"browser", b"runtime", b"locale", b"\n"]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    def add(name, data, method):
        z.writestr(zipfile.ZipInfo(name, (2024, 5, 1, 12, 0, 0)), data, compress_type=method)
    # Two large entries, so each worker has a long one while the other
    # takes the many small ones.
    add("bin/libcef.dll", rng.randbytes(12 << 20), zipfile.ZIP_DEFLATED)
    add("bin/resources.pak", b"".join(rng.choice(words) for _ in range(2_500_000)), zipfile.ZIP_DEFLATED)
    for i in range(400):
        folder = ("locales", "资源", "plugins/a/b", "")[i % 4]
        size = rng.choice((0, 1, 100, 4095, 4096, 65537, 300_000))
        data = rng.randbytes(size) if i % 3 else b"".join(rng.choice(words) for _ in range(size // 4))
        name = f"{folder}/{'文件' if i % 5 == 0 else 'file'}{i}.bin".lstrip("/")
        add(name, data, zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED)
    add("empty/", b"", zipfile.ZIP_STORED)
EOF
/usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$work/package.zip" "$work/expected" || exit 1

winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
status=0
for run in $(seq "$runs"); do
  out="$work/run$run"
  start=$(date +%s%N)
  bash "$here/wine32-run.sh" "$dir" "$unpack" "$(winpath "$work/package.zip")" "$(winpath "$out")" \
    >"$work/run$run.log" 2>&1
  rc=$?
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ $rc -ne 0 ]; then
    echo "run $run: tovi-unpack ended with $rc after ${took} ms:" >&2
    tail -n 20 "$work/run$run.log" >&2
    status=1
  elif ! diff -r -x .tovi "$work/expected" "$out" >"$work/run$run.diff" 2>&1; then
    echo "run $run: the result differs from the package:" >&2
    head -n 20 "$work/run$run.diff" >&2
    status=1
  elif [ ! -s "$out/.tovi/installed" ] || [ -n "$(ls -A "$out/.tovi" | grep -vx 'installed\|lock')" ]; then
    # The installation's own state: its record and lock stay, no staging,
    # journal or moved-aside file.
    echo "run $run: .tovi holds $(ls -A "$out/.tovi" 2>/dev/null | tr '\n' ' ')" >&2
    status=1
  else
    echo "run $run: $(find "$out" -type f | wc -l) files as in the package (${took} ms)"
  fi
  rm -rf "$out"
done
exit $status
