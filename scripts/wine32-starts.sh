#!/usr/bin/env bash
# The shipped 32-bit exe under the emulated 32-bit Wine: it starts, shows its
# main window, closes when asked and ends with exit code 8 (closed before
# any installation: cancelled; a crash gives another).
#   wine32-starts.sh DIR SETUP_EXE UIDRIVER_EXE
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${1:?DIR} setup=${2:?SETUP_EXE} driver=${3:?UIDRIVER_EXE}
title="企业浏览器安装升级"
eval "$(bash "$here/wine32-env.sh" env "$dir")"
out=$(mktemp "$dir/run/setup.XXXXXX")
# Bounds for emulation on a busy machine, where a start alone takes a minute.
timeout --kill-after=5 600 "$TOVI_WINE32_LOADER" "$setup" </dev/null >"$out" 2>&1 &
pid=$!
status=0
if bash "$here/wine32-run.sh" "$dir" "$driver" --timeout 300000 find "$title"; then
  bash "$here/wine32-run.sh" "$dir" "$driver" --timeout 120000 close "$title" || status=1
else
  echo "no window titled $title" >&2
  status=1
fi
wait "$pid"
rc=$?
grep -v '^ERROR: ld.so: object .* from LD_PRELOAD cannot be preloaded' "$out"
rm -f "$out"
[ "$rc" -eq 8 ] || { echo "tovisetup.exe ended with $rc, not 8 (cancelled)" >&2; status=1; }
exit $status
