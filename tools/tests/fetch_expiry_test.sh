#!/usr/bin/env bash
# tovi-fetch against releases near and past their expiry, on the test nginx:
#   - expiring in 10 days: fetched, with a warning to renew;
#   - 180 days ahead: fetched, no warning;
#   - expired: refused, exit 1, the message asks for a renewal, nothing kept.
#   fetch_expiry_test.sh WINE_DIR FETCH_EXE DIST_DIR PUBLISH KEY
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:?WINE_DIR} fetch=${2:?FETCH_EXE} dist=${3:?DIST_DIR} publish=${4:?PUBLISH} key=${5:?KEY}
# shellcheck disable=SC1091
. "$dist/servers.env"
base=https://localhost:$DIST_PORT/app/fetch-expiry
www=$dist/www/app/fetch-expiry
failures=0
fail() { echo "FAIL [$name]: $*" >&2; failures=$((failures + 1)); }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

# run_case NAME tovi-publish-options...: published, then fetched into a fresh
# folder; the tool's output in $log, its status in $rc.
run_case() {
  name=$1
  shift
  rm -rf "$www" && mkdir -p "$www"
  head -c 20000 /dev/urandom >"$www/tovi.zip"
  "$publish" publish --key "$key" --base-url "$base" --version 1.0.3 "$@" "$www/tovi.zip" --out "$www/tovi.inf" \
    >/dev/null || { fail "publish"; return 1; }
  dest=$dist/fetch-expiry-$name
  rm -rf "$dest" && mkdir -p "$dest"
  log=$dist/fetch-expiry-$name.log
  bash "$here/scripts/wine-run.sh" "$dir" "$fetch" "$base/tovi.inf" "$(winpath "$dest")" >"$log" 2>&1
  rc=$?
}

run_case soon --expires-days 10
[ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$log")"
# 10 days less the seconds since publishing: 9 whole days, or 10 when the
# fetch comes within the second of publishing.
grep -Eq "warning: the release expires on .* in (9|10) day\(s\): renew it" "$log" || fail "no warning: $(cat "$log")"
cmp -s "$dest/tovi.zip" "$www/tovi.zip" || fail "the package is not the published one"

run_case later
[ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$log")"
grep -q "warning" "$log" && fail "a warning 180 days ahead: $(cat "$log")"

run_case expired --published 2020-01-01T00:00:00Z --expires-days 30
[ "$rc" -eq 1 ] || fail "exit $rc: $(cat "$log")"
grep -q "expired on 2020-01-31T00:00:00Z (UTC): the administrator must renew it" "$log" || fail "message: $(cat "$log")"
[ -z "$(ls -A "$dest")" ] || fail "left in the folder: $(ls -A "$dest")"

[ "$failures" -eq 0 ] && echo "tovi-fetch: expiry warnings and refusals as expected"
exit $(( failures > 0 ))
