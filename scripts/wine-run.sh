#!/usr/bin/env bash
# Test emulator: runs one Windows program in the throwaway Wine environment
# that `wine-env.sh start DIR` made.  Usage: wine-run.sh DIR PROGRAM [ARGS...]
set -uo pipefail
dir=${1:?DIR}; shift
eval "$(bash "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh" env "$dir")"
# Wine's own service processes, started by the first program, outlive it and
# inherit its output: through a pipe they would keep ctest waiting until the
# environment is stopped. A file lets go as soon as the program ends.
out=$(mktemp "$dir/run/out.XXXXXX")
# A GUI program without a display hangs in its message loop: bound every run.
timeout --kill-after=10 "${TOVI_WINE_TIMEOUT:-280}" /usr/lib/wine/wine64 "$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
