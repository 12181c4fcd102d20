#!/usr/bin/env bash
# Start-up time of the installer's window under Wine against a bare window of
# the same size (tovi-barewindow), in one throwaway Wine environment:
# tovi-startwatch starts them in alternating rounds and times CreateProcess
# until the main window is visible and until it is painted. The traced build
# (tovisetup-trace: the same program plus a recorder of its start-up marks)
# and the bare window's (tovi-barewindow-trace) run in the same rounds and
# give the per-step figures.
# The last line reads
#   tovisetup/bare start ratio: R
# A benchmark, not a test: run it by hand, on a machine as quiet as you can.
#   bench/startup.sh [WORKDIR]      (default build/bench-startup; RUNS=15)
# BEFORE=DIR adds an earlier build's tovisetup.exe and tovisetup-trace.exe
# (copied into DIR beforehand) to the same rounds, as tovisetup-before.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mkdir -p "${1:-$root/build/bench-startup}" && cd "${1:-$root/build/bench-startup}" && pwd)
runs=${RUNS:-15}
build=$root/build/win64

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target tovisetup tovisetup-trace tovi-barewindow tovi-barewindow-trace tovi-startwatch >/dev/null

wine=$work/wine
trap 'bash "$root/scripts/wine-env.sh" stop "$wine" || true' EXIT
bash "$root/scripts/wine-env.sh" start "$wine"
eval "$(bash "$root/scripts/wine-env.sh" env "$wine")"

# The programs run from a folder of their own inside the prefix, as an
# installer downloaded to a desktop does.
bin=$WINEPREFIX/drive_c/bench
mkdir -p "$bin"
cp "$build/app/tovisetup.exe" "$build/bench/tovisetup-trace.exe" "$build/bench/tovi-barewindow.exe" \
   "$build/bench/tovi-barewindow-trace.exe" "$build/bench/tovi-startwatch.exe" "$bin/"

before=()
if [ -n "${BEFORE:-}" ]; then
  cp "$BEFORE/tovisetup.exe" "$bin/tovisetup-before.exe"
  cp "$BEFORE/tovisetup-trace.exe" "$bin/tovisetup-before-trace.exe"
  before=('C:\bench\tovisetup-before.exe' 'C:\bench\tovisetup-before-trace.exe')
fi

load_before=$(uptime)
# Into a file: Wine's service processes inherit the output and outlive the
# program, so a pipe would stay open until the environment is stopped.
timeout 900 /usr/lib/wine/wine64 'C:\bench\tovi-startwatch.exe' "$runs" 'C:\bench\tovi-barewindow.exe' \
  'C:\bench\tovisetup.exe' 'C:\bench\tovi-barewindow-trace.exe' 'C:\bench\tovisetup-trace.exe' "${before[@]}" </dev/null >"$work/out.txt" 2>&1

# CPU time (user + system, of the program's own process, not the
# wineserver's) from start until the window is shown: the traced builds end
# themselves at that mark. Far less swayed by the machine's load than wall
# time. Interleaved, median of CPU_RUNS.
cpu_runs=${CPU_RUNS:-$runs}
cpu_of() {  # MARK EXE -> seconds
  TOVI_STARTUP_TRACE='C:\bench\cpu-trace.txt' TOVI_STARTUP_EXIT=$1 \
    /usr/bin/time -f '%U %S' -o "$work/time.txt" timeout 60 /usr/lib/wine/wine64 "$2" </dev/null >/dev/null 2>&1 || true
  tail -1 "$work/time.txt" | awk '{printf "%.3f\n", $1 + $2}'
}
: >"$work/cpu-bare.txt"; : >"$work/cpu-app.txt"; : >"$work/cpu-before.txt"
for _ in $(seq "$cpu_runs"); do
  cpu_of shown 'C:\bench\tovi-barewindow-trace.exe' >>"$work/cpu-bare.txt"
  cpu_of main_form_shown 'C:\bench\tovisetup-trace.exe' >>"$work/cpu-app.txt"
  if [ -n "${BEFORE:-}" ]; then
    cpu_of main_form_shown 'C:\bench\tovisetup-before-trace.exe' >>"$work/cpu-before.txt"
  fi
done
median() { sort -n "$1" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
cpu_bare=$(median "$work/cpu-bare.txt")
cpu_app=$(median "$work/cpu-app.txt")

echo "load before:$load_before"
echo "load after: $(uptime)"
echo "CPU ms until shown (median of $cpu_runs): bare $(awk "BEGIN{print $cpu_bare*1000}"), tovisetup $(awk "BEGIN{print $cpu_app*1000}")"
if [ -n "${BEFORE:-}" ]; then
  echo "CPU ms until shown, tovisetup-before: $(awk "BEGIN{print $(median "$work/cpu-before.txt")*1000}")"
fi
echo "tovisetup/bare CPU ratio: $(awk "BEGIN{printf \"%.2f\", $cpu_app/$cpu_bare}")"
tr -d '\r' <"$work/out.txt"
