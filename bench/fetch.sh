#!/usr/bin/env bash
# Download speed and memory of the update agent under Wine, against the bare
# stack: tovi-fetch (the agent without windows: information file, download,
# SHA-256 on a second thread, verification), tovi-barefetch (a bare WinINet
# read loop hashing each buffer with CNG as it reads and writing it to a file,
# on one thread: the work any verifying downloader does) and curl natively, each fetching a 20 MB and a 200 MB
# package (random bytes) from nginx over loopback HTTPS.
# Prints a Markdown table (median of RUNS runs, interleaved between the
# programs, of the wall time of the whole
# process, MB/s of the package bytes, peak memory = the highest VmHWM of the
# process over the runs, in MiB) and as its last line
#   agent/bare rate ratio: R, peak memory over bare: M MB
# R for the 200 MB package, M the larger of the two packages' differences.
# A benchmark, not a test: run it by hand, on a machine as quiet as you can.
#   bench/fetch.sh [WORKDIR]      (default build/bench-fetch; RUNS=3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mkdir -p "${1:-$root/build/bench-fetch}" && cd "${1:-$root/build/bench-fetch}" && pwd)
runs=${RUNS:-3}
build=$root/build/win64

# The Windows programs from the win64 tree; the servers on its TOVI_DIST_HOST
# port, as the agent only fetches from the distribution server it was built
# for (do not run the tree's tests meanwhile).
cmake --preset win64 >/dev/null
targets=(tovi-barefetch tovi-trustca tovi_publish_host)
have_agent=0
# grep reads it all: grep -q would end the pipe early and, with pipefail, fail it.
if cmake --build --preset win64 --target help | grep '^tovi-fetch:' >/dev/null; then
  targets+=(tovi-fetch)
  have_agent=1
fi
cmake --build --preset win64 --target "${targets[@]}" >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
host=$(cache TOVI_DIST_HOST)
port=${host##*:}
key=$(cache TOVI_DIST_KEY)
[[ "$host" == localhost:* && -n "$key" ]] || { echo "fetch.sh: needs the win64 tree's default localhost host and key" >&2; exit 1; }
barefetch=$build/tovi-barefetch.exe
trustca=$build/tools/tovi-trustca.exe
fetch=$(find "$build" -name tovi-fetch.exe -print -quit)

dist=$work/dist wine=$work/wine out=$work/out
cleanup() {
  bash "$root/scripts/dist/serve.sh" stop "$dist" || true
  bash "$root/scripts/wine-env.sh" stop "$wine" || true
  rm -rf "$out"
}
trap cleanup EXIT

bash "$root/scripts/wine-env.sh" start "$wine"
bash "$root/scripts/dist/ca.sh" "$dist/tls"
bash "$root/scripts/wine-run.sh" "$wine" "$trustca" "Z:$(echo "$dist/tls/ca.der" | tr / '\\')" >/dev/null
bash "$root/scripts/dist/serve.sh" start "$dist" "$port"
eval "$(bash "$root/scripts/wine-env.sh" env "$wine")"

www=$dist/www/app/tovi
mkdir -p "$www" "$out"
for mb in 20 200; do
  pkg=$www/tovi$mb.zip
  [ "$(stat -c %s "$pkg" 2>/dev/null || echo 0)" = $((mb * 1000000)) ] || head -c $((mb * 1000000)) /dev/urandom >"$pkg"
  "$build/host/tovi-publish" publish --key "$key" --base-url "https://$host/app/tovi" --version 9.9.9 "$pkg" \
    --out "$www/tovi$mb.inf" >/dev/null
done

winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

# measure CMD...: prints "<milliseconds> <peak KiB>"; fails when the program
# fails. The peak is the process's own high-water mark as the kernel keeps it
# (VmHWM, given by wait4 at its end): polling /proc would miss what a program
# adds in its last moments, such as the thread WinINet starts when the
# connection is closed.
measure() {
  sync
  local start end rc
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/peak" "$@" </dev/null >"$work/last.log" 2>&1 && rc=0 || rc=$?
  end=$(date +%s%N)
  if [ "$rc" -ne 0 ]; then
    echo "fetch.sh: $* failed ($rc):" >&2
    cat "$work/last.log" >&2
    return 1
  fi
  echo "$(((end - start) / 1000000)) $(tail -1 "$work/peak")"
}

run_agent() { rm -f "$out/tovi$1.zip"; measure /usr/lib/wine/wine64 "$fetch" "https://$host/app/tovi/tovi$1.inf" "$(winpath "$out")"; }
run_bare() { rm -f "$out/bare.zip"; measure /usr/lib/wine/wine64 "$barefetch" "https://$host/app/tovi/tovi$1.zip" "$(winpath "$out/bare.zip")"; }
run_curl() { rm -f "$out/curl.zip"; measure curl -sf --cacert "$dist/tls/ca.pem" -o "$out/curl.zip" "https://$host/app/tovi/tovi$1.zip"; }

# One warm-up each (Wine's first HTTPS request of a prefix, the page cache).
programs=(bare curl)
[ "$have_agent" = 1 ] && programs=(agent "${programs[@]}")
for p in "${programs[@]}"; do "run_$p" 20 >/dev/null; done

declare -A rate peak times hwm
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "| package | program | median s | MB/s | peak MB |"
echo "|---|---|---|---|---|"
for mb in 20 200; do
  # Runs interleaved, so a change of the machine's load falls on every
  # program alike.
  for p in "${programs[@]}"; do times[$p]="" hwm[$p]=0; done
  for _ in $(seq "$runs"); do
    for p in "${programs[@]}"; do
      read -r ms h < <("run_$p" "$mb")
      times[$p]+="$ms "
      [ "$h" -gt "${hwm[$p]}" ] && hwm[$p]=$h
    done
  done
  for p in "${programs[@]}"; do
    ms=$(printf '%s\n' ${times[$p]} | median)
    rate[$p$mb]=$(awk -v b=$((mb * 1000000)) -v ms="$ms" 'BEGIN {printf "%.1f", b / 1000 / ms}')
    peak[$p$mb]=$(awk -v k="${hwm[$p]}" 'BEGIN {printf "%.1f", k / 1024}')
    name=$p
    case $p in agent) name=tovi-fetch ;; bare) name="tovi-barefetch (bare WinINet)" ;; curl) name="curl (native)" ;; esac
    printf '| %d MB | %s | %.2f | %s | %s |\n' "$mb" "$name" "$(awk -v ms="$ms" 'BEGIN {print ms / 1000}')" "${rate[$p$mb]}" "${peak[$p$mb]}"
  done
done

echo
for mb in 20 200; do
  if [ "$have_agent" = 1 ]; then
    awk -v a="${rate[agent$mb]}" -v b="${rate[bare$mb]}" -v c="${rate[curl$mb]}" -v pa="${peak[agent$mb]}" -v pb="${peak[bare$mb]}" -v mb="$mb" \
      'BEGIN {printf "%d MB: agent/bare %.2f, agent/curl %.2f, bare/curl %.2f; agent peak memory over bare %.1f MB\n", mb, a / b, a / c, b / c, pa - pb}'
  else
    awk -v b="${rate[bare$mb]}" -v c="${rate[curl$mb]}" -v mb="$mb" 'BEGIN {printf "%d MB: bare/curl %.2f\n", mb, b / c}'
  fi
done
if [ "$have_agent" = 1 ]; then
  awk -v a="${rate[agent200]}" -v b="${rate[bare200]}" \
      -v d1="$(awk -v x="${peak[agent20]}" -v y="${peak[bare20]}" 'BEGIN {print x - y}')" \
      -v d2="$(awk -v x="${peak[agent200]}" -v y="${peak[bare200]}" 'BEGIN {print x - y}')" \
      'BEGIN {printf "agent/bare rate ratio: %.2f, peak memory over bare: %.1f MB\n", a / b, (d1 > d2 ? d1 : d2)}'
else
  echo "tovi-fetch is not built in this tree (the update agent's branch is not merged): agent figures missing"
  echo "agent/bare rate ratio: n/a, peak memory over bare: n/a MB"
fi
