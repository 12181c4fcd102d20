#!/usr/bin/env bash
# The test servers as a Windows program meets them: WinINet inside the test
# prefix trusts nginx and the fault server, refuses the untrusted port, sees
# statuses, and a dropped body comes out short.
#   server_test.sh WINE_DIR BAREFETCH_EXE DIST_DIR
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine_dir=${1:?WINE_DIR} fetch=${2:?BAREFETCH} dist=${3:?DIST_DIR}
# shellcheck disable=SC1091
. "$dist/servers.env"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
win() { echo "Z:$(echo "$1" | tr / '\\')"; }
out=$dist/server-test.out
pkg=$dist/www/smoke/smoke.bin

# run URL: tovi-barefetch's line in $line, its exit code in $rc
run() {
  rm -f "$out"
  # The program's own line, not Wine's noise: a worker thread of WinINet can
  # still print "wine client error" as the process ends.
  line=$(bash "$here/../../wine-run.sh" "$wine_dir" "$fetch" "$1" "$(win "$out")" 2>&1 | tr -d '\r' |
    grep -E '^(status|error) ' | tail -n 1)
  rc=${PIPESTATUS[0]}
  echo "$1 -> $line"
}

[ -s "$pkg" ] || fail "the publish helper made no package"
grep -qx "package: https://localhost:$DIST_PORT/smoke/smoke.bin 300000 $(sha256sum "$pkg" | cut -c1-64)" "$dist/www/smoke/smoke.inf" \
  || fail "the publish helper's information file"

run "https://localhost:$DIST_PORT/smoke/smoke.bin"
[[ $rc -eq 0 && "$line" == "status 200 bytes 300000 of 300000 "* ]] || fail "nginx download"
cmp -s "$out" "$pkg" || fail "nginx download differs from the package"

run "https://localhost:$DIST_PORT/smoke/missing.bin"
[[ "$line" == "status 404 "* ]] || fail "nginx 404"

mkdir -p "$dist/www/private" && cp "$pkg" "$dist/www/private/smoke.bin"
run "https://localhost:$DIST_PORT/private/smoke.bin"
[[ "$line" == "status 401 "* ]] || fail "nginx basic auth"

run "https://localhost:$FAULT_PORT/smoke/smoke.bin"
[[ $rc -eq 0 && "$line" == "status 200 bytes 300000 of 300000 "* ]] || fail "fault server, no fault"

run "https://localhost:$FAULT_PORT/drop-after/1000/always/smoke/smoke.bin"
[[ $rc -ne 0 && "$line" == "status 200 bytes 1000 of 300000 "* ]] || fail "fault server drop-after"

run "https://localhost:$FAULT_PORT/status/500/smoke/smoke.bin"
[[ "$line" == "status 500 "* ]] || fail "fault server 500"

run "https://localhost:$FAULT_PORT/redirect-http/smoke/smoke.bin"
[[ "$line" == "status 302 "* ]] || fail "fault server redirect (not followed)"

run "https://localhost:$UNTRUSTED_PORT/smoke/smoke.bin"
[[ $rc -ne 0 && "$line" == "error "* ]] || fail "the untrusted certificate was accepted"

rm -f "$out"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "test servers: all checks passed"
