#!/usr/bin/env bash
# Upgrades that fetch only what changed, against whole packages, under Wine
# against the loopback nginx: the whole upgrade from start to the committed
# tree (tovi-fetch, then tovi-unpack committing into the tree; for the delta
# with the list of unchanged files it keeps in place), median of
# RUNS interleaved runs. A runtime-like package: one large library (LIB_MB,
# default 100) and 60 files of 0.1-5 MB. Release N is installed; N+1 changes
# the library and 3 small files ("large change"), N+1' only 3 small files
# ("small change"). Bytes over the network are the body bytes nginx logged
# (information file, index, ranges or package); peak memory the larger
# VmHWM of the two processes. Ends with
#   delta/full bytes: B, delta/full time: T
# for the small change, and the changed entries' compressed share of the
# package beside it. A benchmark, not a test: run it by hand, on a machine
# as quiet as you can.
# SLOW=1 serves through the test server's 4 MB/s location instead, as a
# company's network would: where the share lies past which one whole
# request is cheaper.
#   bench/delta.sh [WORKDIR]      (default build/bench-delta; RUNS=3, LIB_MB=100, SLOW=)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mkdir -p "${1:-$root/build/bench-delta}" && cd "${1:-$root/build/bench-delta}" && pwd)
runs=${RUNS:-3}
lib_mb=${LIB_MB:-100}
build=$root/build/win64
prefix=${SLOW:+/slow}

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target tovi-fetch tovi-unpack tovi-trustca tovi_publish_host >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
host=$(cache TOVI_DIST_HOST)
port=${host##*:}
key=$(cache TOVI_DIST_KEY)
[[ "$host" == localhost:* && -n "$key" ]] || { echo "delta.sh: needs the win64 tree's default localhost host and key" >&2; exit 1; }
fetch=$(find "$build" -name tovi-fetch.exe -print -quit)
unpack=$(find "$build" -name tovi-unpack.exe -print -quit)
trustca=$build/tools/tovi-trustca.exe
publish=$build/host/tovi-publish

dist=$work/dist wine=$work/wine out=$work/out
cleanup() {
  bash "$root/scripts/dist/serve.sh" stop "$dist" || true
  bash "$root/scripts/wine-env.sh" stop "$wine" || true
  rm -rf "$out"
}
trap cleanup EXIT

# The releases, made once per LIB_MB (seeded: the same bytes every time).
pkgs=$work/packages-$lib_mb
if [ ! -s "$pkgs/small/bin.zip" ]; then
  /usr/bin/python3 - "$pkgs" "$lib_mb" <<'PY'
import os, random, sys, zipfile
out, lib_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(19)
def data(size, seed):
    r = random.Random(seed)
    half = size // 2  # half noise, half text, like real binaries
    return r.randbytes(half) + (b"tovi runtime %d " % seed) * ((size - half) // 15 + 1)
files = {"libcef.dll": (lib_mb << 20, 1)}
for i in range(60):
    files["res/file%02d.pak" % i] = (rng.randint(100_000, 5_000_000), 100 + i)
def write(name, changed):
    os.makedirs(os.path.join(out, name), exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, name, "bin.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for path, (size, seed) in files.items():
            info = zipfile.ZipInfo(path, date_time=(2026, 12, 17, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data(size, seed + (1000 if path in changed else 0)))
small = {"res/file03.pak", "res/file30.pak", "res/file57.pak"}
write("base", set())
write("large", small | {"libcef.dll"})
write("small", small)
PY
fi

bash "$root/scripts/wine-env.sh" start "$wine"
bash "$root/scripts/dist/ca.sh" "$dist/tls"
bash "$root/scripts/wine-run.sh" "$wine" "$trustca" "Z:$(echo "$dist/tls/ca.der" | tr / '\\')" >/dev/null
bash "$root/scripts/dist/serve.sh" start "$dist" "$port"
eval "$(bash "$root/scripts/wine-env.sh" env "$wine")"
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
access=$dist/nginx/logs/access.log

# Release N installed once, as tovi-unpack records it; each run starts from a copy.
mkdir -p "$out"
base_tree=$work/tree-n
if [ ! -s "$base_tree/.tovi/installed" ]; then
  rm -rf "$base_tree" && mkdir -p "$base_tree" && cp "$pkgs/base/bin.zip" "$out/bin.zip"
  /usr/lib/wine/wine64 "$unpack" "$(winpath "$out/bin.zip")" "$(winpath "$base_tree")" >/dev/null
fi

# run MODE CASE: prints "<ms> <peak KiB> <bytes>"; the tree then holds the release.
run() {
  local tree=$out/tree dl=$out/dl start end bytes peak=0 mark
  rm -rf "$tree" "$dl" && cp -a "$base_tree" "$tree" && mkdir -p "$dl"
  local args=()
  [ "$1" = delta ] && args=(--delta-from "$(winpath "$tree")")
  sync
  mark=$(wc -l <"$access")
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/peak1" /usr/lib/wine/wine64 "$fetch" "${args[@]}" "https://$host$prefix/app/tovi/bin.inf" \
    "$(winpath "$dl")" </dev/null >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log" >&2; return 1; }
  local kept=()
  [ -e "$dl/bin.zip.kept" ] && kept=(--kept "$(winpath "$dl/bin.zip.kept")")
  /usr/bin/time -f %M -o "$work/peak2" /usr/lib/wine/wine64 "$unpack" "${kept[@]}" "$(winpath "$dl/bin.zip")" "$(winpath "$tree")" \
    </dev/null >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; return 1; }
  end=$(date +%s%N)
  bytes=$(tail -n +$((mark + 1)) "$access" | awk '{ match($0, /" [0-9]+ [0-9]+ /); split(substr($0, RSTART + 2), f, " "); n += f[2] } END { print n + 0 }')
  peak=$(sort -n "$work/peak1" "$work/peak2" | tail -1)
  # Exactly the release: every file as the package holds it.
  (cd "$tree" && find . -type f ! -path './.tovi/*' | LC_ALL=C sort | xargs sha256sum) >"$work/tree.sum"
  cmp -s "$work/tree.sum" "$pkgs/$2.sum" || { echo "delta.sh: $1 $2 did not end in the release" >&2; return 1; }
  echo "$(((end - start) / 1000000)) $peak $bytes"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A ms kib bytes share
echo "| case | mode | median s | MB over the network | peak MB |"
echo "|---|---|---|---|---|"
for c in large small; do
  www=$dist/www/app/tovi && rm -rf "$www" && mkdir -p "$www"
  cp "$pkgs/$c/bin.zip" "$www/bin.zip"
  "$publish" publish --key "$key" --base-url "https://$host$prefix/app/tovi" --version 2.0.1 "$www/bin.zip" \
    --out "$www/bin.inf" >/dev/null
  if [ ! -s "$pkgs/$c.sum" ]; then
    rm -rf "$out/expect" && mkdir -p "$out/expect"
    /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$www/bin.zip" "$out/expect"
    (cd "$out/expect" && find . -type f | LC_ALL=C sort | xargs sha256sum) >"$pkgs/$c.sum"
  fi
  run full "$c" >/dev/null  # warm-up: Wine's first HTTPS request, the page cache
  for m in delta full; do ms[$m]="" kib[$m]=0; done
  for _ in $(seq "$runs"); do
    for m in delta full; do
      read -r t k b < <(run "$m" "$c")
      ms[$m]+="$t "
      [ "$k" -gt "${kib[$m]}" ] && kib[$m]=$k
      bytes[$m$c]=$b
    done
  done
  for m in delta full; do
    ms[$m$c]=$(printf '%s\n' ${ms[$m]} | median)
    printf '| %s | %s | %.2f | %.2f | %.1f |\n' "$c change" "$m" "$(awk -v x="${ms[$m$c]}" 'BEGIN {print x / 1000}')" \
      "$(awk -v x="${bytes[$m$c]}" 'BEGIN {print x / 1048576}')" "$(awk -v x="${kib[$m]}" 'BEGIN {print x / 1024}')"
  done
  # The changed entries' compressed bytes (headers included) and the index.
  share[$c]=$(/usr/bin/python3 - "$pkgs/base/bin.zip" "$www/bin.zip" "$www/bin.zip.idx" <<'PY'
import os, sys, zipfile
old = {i.filename: i.CRC for i in zipfile.ZipFile(sys.argv[1]).infolist()}
new = zipfile.ZipFile(sys.argv[2])
changed = sum(30 + len(i.filename.encode()) + len(i.extra) + i.compress_size for i in new.infolist() if old.get(i.filename) != i.CRC)
print(changed + os.path.getsize(sys.argv[3]), os.path.getsize(sys.argv[2]))
PY
)
done
read -r changed total <<<"${share[small]}"
echo
echo "small change: changed entries and index $changed of $total bytes ($(awk -v a="$changed" -v b="$total" 'BEGIN {printf "%.2f%%", 100 * a / b}')); delta fetched ${bytes[deltasmall]}"
awk -v bd="${bytes[deltasmall]}" -v bf="${bytes[fullsmall]}" -v td="${ms[deltasmall]}" -v tf="${ms[fullsmall]}" \
  'BEGIN {printf "delta/full bytes: %.4f, delta/full time: %.2f\n", bd / bf, td / tf}'
