#!/usr/bin/env bash
# Extraction speed and memory: tovi-unpack against unzip, bsdtar and 7z on a
# package shaped like the browser runtime (one ~150 MB library plus ~60 files
# of 0.1-5 MB, all real binary content, `zip -9`), and against the floor:
# zlib alone inflating, checking and writing the largest entry.
# Prints a Markdown table: median wall time of 7 interleaved rounds (one
# untimed round first), MB/s of the bytes written, median CPU time (user +
# system), peak RSS, and the load of the machine before and after. A row
# "tovi-unpack, largest only" extracts the largest entry alone: the floor's
# work. A benchmark, not a test: run it by hand.
#   bench/unpack.sh [WORKDIR]      (default build/bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mkdir -p "${1:-$root/build/bench}" && cd "${1:-$root/build/bench}" && pwd)
rounds=7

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
largestName=$(unzip -Zl "$pkg" | awk -v m="$largest" '$1 ~ /^-/ && $4 == m && !n { n = $NF } END { print n }')
# The largest entry alone, its compressed bytes copied as they are: the
# same work as the floor's, through tovi-unpack.
single="$work/largest.zip"
[ "$single" -nt "$pkg" ] || { rm -f "$single" && zip -q "$pkg" "$largestName" --copy --out "$single"; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
echo "package: $(mb "$(stat -c %s "$pkg")") MB zip -9, $entries files, $(mb "$bytes") MB unpacked (largest $(mb "$largest") MB)"
echo

# Outputs go to tmpfs. On ext4, rename() of a freshly written large file
# starts its writeback inside the call (~0.25 s of kernel time per 160 MB),
# a cost of atomic replacement that NTFS does not charge and that tools
# writing in place (bsdtar, unzip, 7z) never pay; on tmpfs only the tools'
# own work is compared. Interleaved rounds share out whatever else the
# machine does among all tools alike.
out=$(mktemp -d /dev/shm/tovi-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
python3 - "$rounds" "$out" "$bytes" "$largest" \
  "tovi-unpack=$unpack $pkg $out/x" \
  "unzip=unzip -o -q $pkg -d $out/x" \
  "bsdtar=bsdtar -xf $pkg -C $out/x" \
  "7z=7z x -y -bso0 -bsp0 -o$out/x $pkg" \
  "tovi-unpack, largest only=$unpack $single $out/x" \
  "floor=$floor $pkg $out/x/largest" <<'PY'
import os, shutil, statistics, sys, time

rounds, out, total, largest = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tools = [a.split("=", 1) for a in sys.argv[5:]]
wall = {name: [] for name, _ in tools}
cpu = {name: [] for name, _ in tools}
rss = {name: 0 for name, _ in tools}
quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
report = f"{out}/time.txt"
for r in range(rounds + 1):  # round 0 warms the caches and is not counted
    for name, cmd in tools:
        shutil.rmtree(f"{out}/x", ignore_errors=True)
        os.makedirs(f"{out}/x")
        # Peak RSS through time(1): a child of this Python process would
        # count Python's own pages from before its exec.
        argv = ["/usr/bin/time", "-f", "%M %U %S", "-o", report] + cmd.split()
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=quiet)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
        if status != 0:
            sys.exit(f"{name} failed: {cmd}")
        fields = open(report).read().split()
        if len(fields) < 3: sys.exit(f"{name}: time(1) said {fields}")
        kb, user, system = fields[-3:]
        if r:
            wall[name].append(elapsed)
            cpu[name].append(float(user) + float(system))
            rss[name] = max(rss[name], int(kb))
shutil.rmtree(f"{out}/x", ignore_errors=True)

median = {name: statistics.median(t) for name, t in wall.items()}
print("| tool | median s | MB/s | CPU s | peak RSS MB |")
print("|---|---|---|---|---|")
for name, _ in tools:
    written = total if name in ("tovi-unpack", "unzip", "bsdtar", "7z") else largest
    print(f"| {name} | {median[name]:.2f} | {written / 1e6 / median[name]:.0f} | "
          f"{statistics.median(cpu[name]):.2f} | {rss[name] / 1024:.1f} |")
peer = min(("unzip", "bsdtar", "7z"), key=median.get)
tovi, floor = median["tovi-unpack"], median["floor"]
print()
print(f"tovi-unpack: {median[peer] / tovi:.2f}x as fast as the fastest peer ({peer}), {(tovi / floor - 1) * 100:+.1f}% against the floor")
print(f"largest entry alone: {(median['tovi-unpack, largest only'] / floor - 1) * 100:+.1f}% against the floor")
PY
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
