#!/usr/bin/env bash
# Test emulator: runs one Windows program in the throwaway Wine environment
# that `wine-env.sh start DIR` made.  Usage: wine-run.sh DIR PROGRAM [ARGS...]
set -euo pipefail
dir=${1:?DIR}; shift
eval "$(bash "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh" env "$dir")"
# A GUI program without a display hangs in its message loop: bound every run.
exec timeout --kill-after=10 "${TOVI_WINE_TIMEOUT:-280}" /usr/lib/wine/wine64 "$@"
