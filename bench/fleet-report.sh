#!/usr/bin/env bash
# The fleet report against GoAccess on the same 1,000,000-line access log
# (10,000 desktops over 30 days, reports mixed with the server's ordinary
# requests; tovi-fleet-loggen, seed 1). Both make an HTML page of the whole
# log: tovi-fleet with a rollout target and its text too, GoAccess its
# standard dashboard (--log-format=COMBINED, no global config, no progress
# output). Time: hyperfine, RUNS runs each (one warm-up); peak memory:
# /usr/bin/time -v, one run each. Also tovi-fleet on the log gzip-compressed
# once. Ends with
#   tovi-fleet/goaccess time: T, peak MB: A against B
# Goal: faster than GoAccess, under 100 MB. A benchmark, not a test: run it by
# hand, on a machine as quiet as you can. GoAccess (Debian's goaccess) is
# installed here if missing; it is no build or test dependency.
#   bench/fleet-report.sh [WORKDIR]      (default build/bench-fleet; RUNS=3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mkdir -p "${1:-$root/build/bench-fleet}" && cd "${1:-$root/build/bench-fleet}" && pwd)
runs=${RUNS:-3}
build=$root/build/native

if ! command -v goaccess >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "fleet-report: installing goaccess"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends goaccess >/dev/null
fi
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "fleet-report: $tool missing (scripts/setup.sh)" >&2; exit 1; }
done

(cd "$root" && cmake --preset native >/dev/null && cmake --build --preset native --target tovi-fleet tovi-fleet-loggen >/dev/null)
fleet=$build/tools/fleet/tovi-fleet
cd "$work"
"$build/bench/tovi-fleet-loggen" --machines 10000 --days 30 --lines 1000000 --seed 1 --out access.log
gzip -c access.log >access.log.gz
echo "log: $(wc -l <access.log) lines, $(($(stat -c %s access.log) / 1048576)) MB ($(($(stat -c %s access.log.gz) / 1048576)) MB compressed)"

fleet_cmd="$fleet --target 1.0.4=50 --html fleet.html access.log >fleet.txt 2>fleet.err"
goaccess_cmd="goaccess access.log --log-format=COMBINED --no-global-config --no-progress -o goaccess.html >/dev/null 2>goaccess.err"
hyperfine --warmup 1 --runs "$runs" --export-json hyperfine.json --export-markdown hyperfine.md \
  -n tovi-fleet "$fleet_cmd" -n goaccess "$goaccess_cmd"

peak_kb() {  # COMMAND: the peak resident set of one run, in kB
  /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p' | sort -n | tail -1
}
# time -v reports the largest process of the run: bash's own is far smaller.
fleet_kb=$(peak_kb "exec $fleet --target 1.0.4=50 --html fleet.html access.log >fleet.txt")
goaccess_kb=$(peak_kb "exec goaccess access.log --log-format=COMBINED --no-global-config --no-progress -o goaccess.html")
gz_start=$(date +%s%N)
gz_kb=$(peak_kb "exec $fleet --target 1.0.4=50 access.log.gz >fleet-gz.txt")
gz_ms=$((($(date +%s%N) - gz_start) / 1000000))
cmp -s fleet.txt fleet-gz.txt || echo "fleet-report: the compressed log gave another report" >&2

# figure NAME FIELD: mean, user or system seconds from hyperfine's runs.
figure() {
  python3 -c "import json,sys; r=json.load(open('hyperfine.json'))['results']; print([x[sys.argv[2]] for x in r if x['command']==sys.argv[1]][0])" "$1" "$2"
}
fm=$(figure tovi-fleet mean)
gm=$(figure goaccess mean)
cpu() { python3 -c "print(f'{$(figure "$1" user) + $(figure "$1" system):.2f}')"; }
echo "tovi-fleet: mean $(printf '%.2f' "$fm") s (CPU $(cpu tovi-fleet) s), peak $((fleet_kb / 1024)) MB; compressed log: $((gz_ms / 1000)).$(printf '%03d' $((gz_ms % 1000))) s, peak $((gz_kb / 1024)) MB"
echo "goaccess:   mean $(printf '%.2f' "$gm") s (CPU $(cpu goaccess) s), peak $((goaccess_kb / 1024)) MB"
echo "tovi-fleet/goaccess time: $(python3 -c "print(f'{$fm/$gm:.3f}')"), peak MB: $((fleet_kb / 1024)) against $((goaccess_kb / 1024))"
goal=met
python3 -c "import sys; sys.exit(0 if $fm < $gm else 1)" || goal="not met (slower than GoAccess)"
[ "$fleet_kb" -lt $((100 * 1024)) ] || goal="not met (100 MB or more)"
echo "goal (faster than GoAccess, under 100 MB): $goal"
