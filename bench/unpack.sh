#!/usr/bin/env bash
# Extraction speed and memory: tovi-unpack against unzip, bsdtar and 7z on a
# package shaped like the browser runtime (one ~150 MB library plus ~60 files
# of 0.1-5 MB, all real binary content, `zip -9`), and against the floor:
# zlib alone inflating, checking and writing the largest entry.
# Prints a Markdown table: median wall time of 5 runs, MB/s of the bytes
# written, peak RSS. A benchmark, not a test: run it by hand.
#   bench/unpack.sh [WORKDIR]      (default build/bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mkdir -p "${1:-$root/build/bench}" && cd "${1:-$root/build/bench}" && pwd)
runs=5

# The programs: tovi-unpack as the native preset builds it, the floor over zlib.
cmake --preset native -B "$work/native" >/dev/null
cmake --build "$work/native" --target tovi-unpack >/dev/null
unpack="$work/native/tools/tovi-unpack"
g++ -O2 -o "$work/inflate-floor" "$root/bench/inflate_floor.cpp" -lz
floor="$work/inflate-floor"

# The package, made once. Real binaries, not random or zero bytes: they
# compress like a browser runtime does.
pkg="$work/package.zip"
if [ ! -s "$pkg" ]; then
  src="$work/package"
  rm -rf "$src" && mkdir -p "$src/locales" "$src/swiftshader"
  mapfile -t pool < <(find /usr/lib/x86_64-linux-gnu /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32/lib \
    -maxdepth 3 -type f \( -name '*.so*' -o -name '*.a' \) -size +20k 2>/dev/null | LC_ALL=C sort)
  # The big library: whole files, concatenated up to 150 MiB.
  big="$src/libcef.dll"
  for f in "${pool[@]}"; do
    cat "$f" >>"$big"
    [ "$(stat -c %s "$big")" -lt $((150 << 20)) ] || break
  done
  truncate -s $((150 << 20)) "$big"
  # 60 smaller files, 0.1 to 5 MB, most of them small as in a browser
  # runtime (locales, resources), cut from the same pool in turn.
  i=0 p=${#pool[@]}
  for n in $(seq 1 60); do
    k=$((n * 37 % 60))
    size=$((100 * 1024 + 4900 * 1024 * k * k * k / (59 * 59 * 59)))
    case $((n % 3)) in 0) dir=locales ;; 1) dir=swiftshader ;; *) dir=. ;; esac
    out="$src/$dir/part$n.bin"
    : >"$out"
    while [ "$(stat -c %s "$out")" -lt "$size" ]; do
      cat "${pool[$(((i * 31) % p))]}" >>"$out"
      i=$((i + 1))
    done
    truncate -s "$size" "$out"
  done
  (cd "$src" && zip -q -9 -r "$pkg.tmp" libcef.dll locales swiftshader ./*.bin) && mv "$pkg.tmp" "$pkg"
  rm -rf "$src"
fi

entries=$(unzip -Z1 "$pkg" | grep -vc '/$')
bytes=$(unzip -Zt "$pkg" | sed -E 's/.* ([0-9]+) bytes uncompressed.*/\1/')
largest=$(unzip -Zl "$pkg" | awk '$1 ~ /^-/ { if ($4 > m) m = $4 } END { print m }')
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
echo "package: $(mb "$(stat -c %s "$pkg")") MB zip -9, $entries files, $(mb "$bytes") MB unpacked (largest $(mb "$largest") MB)"
echo

out="$work/out"
declare -A cmd=(
  [tovi-unpack]="$unpack $pkg $out"
  [unzip]="unzip -o -q $pkg -d $out"
  [bsdtar]="bsdtar -xf $pkg -C $out"
  [7z]="7z x -y -bso0 -bsp0 -o$out $pkg"
  [floor]="$floor $pkg $out/largest"
)
order=(tovi-unpack unzip bsdtar 7z floor)
declare -A median

printf '| %s | %s | %s | %s |\n' tool "median s" "MB/s" "peak RSS MB"
printf '|---|---|---|---|\n'
for t in "${order[@]}"; do
  # sync before each run: the previous run's writeback must not share the
  # two cores with the one being timed.
  hyperfine -N --style none --runs "$runs" --warmup 1 --prepare "bash -c 'rm -rf $out && mkdir -p $out && sync'" \
    --export-json "$work/$t.json" "${cmd[$t]}" >/dev/null 2>&1 || { echo "| $t | failed | | |"; continue; }
  median[$t]=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][0]['median'])" "$work/$t.json")
  # Peak RSS: the largest of the runs.
  rss=0
  for _ in $(seq "$runs"); do
    rm -rf "$out" && mkdir -p "$out"
    /usr/bin/time -v -o "$work/time.txt" ${cmd[$t]} >/dev/null 2>&1
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    [ "$kb" -gt "$rss" ] && rss=$kb
  done
  written=$bytes
  [ "$t" = floor ] && written=$largest
  python3 -c "import sys; m=float(sys.argv[2]); print('| %s | %.2f | %.0f | %.1f |' % (sys.argv[1], m, int(sys.argv[3])/1e6/m, int(sys.argv[4])/1024))" \
    "$t" "${median[$t]}" "$written" "$rss"
done
rm -rf "$out"

# The targets: at least 1.1 times as fast as the fastest peer, within 15% of the floor.
python3 -c "
import sys
m = dict(a.split('=') for a in sys.argv[1:])
t = float(m['tovi-unpack']); peer = min(float(m[k]) for k in ('unzip', 'bsdtar', '7z'))
print()
print('tovi-unpack: %.2fx as fast as the fastest peer, %+.1f%% against the floor' % (peer / t, (t / float(m['floor']) - 1) * 100))
" $(for t in "${order[@]}"; do [ -n "${median[$t]:-}" ] && echo "$t=${median[$t]}"; done)
