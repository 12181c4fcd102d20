#!/usr/bin/env bash
# Test emulator of the 32-bit lane: runs one 32-bit Windows program in the
# environment that `wine32-env.sh start DIR` made.
#   wine32-run.sh DIR PROGRAM [ARGS...]
set -uo pipefail
dir=${1:?DIR}; shift
eval "$(bash "$(dirname "${BASH_SOURCE[0]}")/wine32-env.sh" env "$dir")"
# Through a file, not a pipe: Wine's service processes inherit the output and
# outlive the program.
out=$(mktemp "$dir/run/out.XXXXXX")
# Emulated, a run takes seconds; a hung one must still end.
timeout --kill-after=10 "${TOVI_WINE_TIMEOUT:-280}" "$TOVI_WINE32_LOADER" "$@" </dev/null >"$out" 2>&1
rc=$?
# The native wineserver and wine64 refuse the 32-bit preload: noise.
grep -v -e '^ERROR: ld.so: object .* from LD_PRELOAD cannot be preloaded' "$out"
rm -f "$out"
exit $rc
