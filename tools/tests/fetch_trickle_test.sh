#!/usr/bin/env bash
# tovi-fetch against the fault server trickling one byte every 20 ms: a
# connection WinINet never times out. The information file and the entry
# index are dropped by the watchdog (a 2-second window here), never waited on.
#   fetch_trickle_test.sh WINE_DIR FETCH_EXE UNPACK_EXE DIST_DIR PUBLISH KEY
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:?WINE_DIR} fetch=${2:?FETCH_EXE} unpack=${3:?UNPACK_EXE} dist=${4:?DIST_DIR} publish=${5:?PUBLISH} key=${6:?KEY}
# shellcheck disable=SC1091
. "$dist/servers.env"
fault=https://localhost:$FAULT_PORT
www=$dist/www/app/fetch-trickle work=$dist/fetch-trickle
failures=0
fail() { echo "FAIL [$name]: $*" >&2; failures=$((failures + 1)); }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
wine_run() { timeout 300 bash "$root/scripts/wine-run.sh" "$dir" "$@"; }
rm -rf "$www" "$work" && mkdir -p "$www" "$work/tree" "$work/n"

# Release N installed; N+1 differs in one entry, so a delta fetches a range.
/usr/bin/python3 - "$work" <<'PY' || { name=setup; fail "making the releases"; }
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(7)
files = {"lib.dll": rng.randbytes(300000), "b.txt": b"release N\n" * 2000}
def write(path, content):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, data in content.items():
            z.writestr(name, data)
write(os.path.join(work, "n", "bin.zip"), files)
write(os.path.join(work, "bin.zip"), dict(files, **{"b.txt": b"release N+1\n" * 2000}))
PY
name=setup
wine_run "$unpack" "$(winpath "$work/n/bin.zip")" "$(winpath "$work/tree")" >"$work/unpack.log" 2>&1 ||
  fail "installing release N: $(tail -n 3 "$work/unpack.log")"

# name|fault prefix of the packages|prefix of the information file|--delta-from?|exit|what the output says
# The package's own body (whole, a range, a whole answer to a range) is not
# here yet: WinINet under Wine reads a dropped answer's rest out when its
# handle closes, which a trickle makes last for hours (updater/win/inet.cpp).
cases=(
  "information file|-|trickle/20/all|no|1|was asked for twice: fewer than 32 KiB came in 2 seconds"
  "entry index|trickle/20/idx|-|yes|1|bin.zip: the entry index broke off: fewer than 32 KiB came in 2 seconds"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name pkg_prefix inf_prefix delta want_rc says <<<"$c"
  tag=$(echo "$name" | tr ' ' '-')
  rel=$www/$tag && mkdir -p "$rel" && cp "$work/bin.zip" "$rel/bin.zip"
  base=$fault/app/fetch-trickle/$tag
  [ "$pkg_prefix" != - ] && base=$fault/$pkg_prefix/app/fetch-trickle/$tag
  "$publish" publish --key "$key" --base-url "$base" --version 2.0 "$rel/bin.zip" --out "$rel/bin.inf" >/dev/null ||
    fail "publish"
  info=$fault/app/fetch-trickle/$tag/bin.inf
  [ "$inf_prefix" != - ] && info=$fault/$inf_prefix/app/fetch-trickle/$tag/bin.inf
  dest=$work/$tag && mkdir -p "$dest"
  args=(--stall-window 2 --deadline-allowance 12 --min-rate 1000000)
  [ "$delta" = yes ] && args+=(--delta-from "$(winpath "$work/tree")")
  start=$(date +%s)
  wine_run "$fetch" "${args[@]}" "$info" "$(winpath "$dest")" >"$work/$tag.log" 2>&1
  rc=$?
  took=$(($(date +%s) - start))
  [ "$rc" -eq "$want_rc" ] || fail "exit $rc, not $want_rc: $(tail -n 3 "$work/$tag.log")"
  grep -qF "$says" "$work/$tag.log" || fail "no '$says' in: $(tail -n 3 "$work/$tag.log")"
  # Bounded by the deadline and the resumes' pauses, not by the trickle
  # (which would take hours): generous for Wine on a loaded machine.
  [ "$took" -lt 150 ] || fail "took $took seconds"
done

# The trickled index gave way to the whole package, fetched as signed.
name="entry index"
cmp -s "$work/entry-index/bin.zip" "$work/bin.zip" || fail "the package fetched after the index is not the release"

[ "$failures" -eq 0 ] && echo "tovi-fetch: every trickled transfer dropped or ended by its deadline"
exit $(( failures > 0 ))
