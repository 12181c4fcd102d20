#!/usr/bin/env bash
# The 32-bit tovi-fetch in the lane against the fault server: the download
# runs on the agent's worker thread while the main thread waits on its queue,
# and the package's hash is taken by the 32-bit build's own code.
#   - the connection dropped, and reset, in the middle: the download resumes
#     from where it stopped (a Range request) and the package is the
#     published one;
#   - a package whose bytes differ from its hash: refused, nothing kept;
#   - a file on the server far longer than signed: refused, nothing kept,
#     and not read on (the server's own count of bytes sent stays small).
#   fetch_test.sh WINE_DIR FETCH_EXE DIST_DIR PUBLISH KEY
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:?WINE_DIR} fetch=${2:?FETCH_EXE} dist=${3:?DIST_DIR} publish=${4:?PUBLISH} key=${5:?KEY}
# shellcheck disable=SC1091
. "$dist/servers.env"
# shellcheck source=../wait-for.sh
. "$here/wait-for.sh"
fault=https://localhost:$FAULT_PORT
size=3000000 cut=1000000
failures=0
fail() { echo "FAIL [$name]: $*" >&2; failures=$((failures + 1)); }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

# run_case NAME FAULT-PREFIX: the package published at the fault's address,
# fetched into a fresh folder; the tool's output in $log, its status in $rc.
run_case() {
  name=$1
  local www=$dist/www/app/fetch32-$name
  rm -rf "$www" && mkdir -p "$www"
  head -c $size /dev/urandom >"$www/tovi.zip"
  "$publish" publish --key "$key" --base-url "$fault/$2/app/fetch32-$name" --version 1.0.3 "$www/tovi.zip" \
    --out "$www/tovi.inf" >/dev/null || { fail "publish"; return 1; }
  dest=$dist/fetch32-$name
  rm -rf "$dest" && mkdir -p "$dest"
  log=$dist/fetch32-$name.log
  curl -fsS --cacert "$dist/tls/ca.pem" "$fault/_control/reset" >/dev/null
  bash "$here/wine32-run.sh" "$dir" "$fetch" "$fault/app/fetch32-$name/tovi.inf" \
    "$(winpath "$dest")" >"$log" 2>&1
  rc=$?
  fault_path="/$2/app/fetch32-$name/tovi.zip"
  package=$www/tovi.zip
}

# The first request is cut at $cut; the next one asks only for the rest from
# what arrived (after a reset, the bytes still in the socket are lost).
resume_logged() {
  requests=$(curl -fsS --cacert "$dist/tls/ca.pem" "$fault/_control/log" | grep " $fault_path ")
  from=$(sed -n 's/.* bytes=\([0-9]*\)- 206 .*/\1/p' <<<"$requests" | head -n 1)
  [ -n "$from" ]
}
resumed_from() {
  local requests from
  wait_for "the resumed request in the fault server's log" 20 resume_logged 2>/dev/null
  [ -n "$from" ] && [ "$from" -gt 0 ] && [ "$from" -le $cut ] || { echo "$requests"; return 1; }
}

resumes() {
  [ "$rc" -eq 0 ] || fail "tovi-fetch ended with $rc: $(tail -n 3 "$log")"
  cmp -s "$dest/tovi.zip" "$package" || fail "the saved package is not the published one"
  local requests
  requests=$(resumed_from) || fail "no resume from the bytes that arrived; requests: $requests"
}

run_case drop "drop-after/$cut/once" && resumes
run_case reset "reset-after/$cut/once" && resumes
if run_case hash corrupt; then
  [ "$rc" -ne 0 ] || fail "a package with the wrong hash was accepted"
  [ ! -e "$dest/tovi.zip" ] || fail "the package with the wrong hash was kept"
  grep -q '^tovi-fetch: ' "$log" || fail "no reason given: $(tail -n 3 "$log")"
fi
if run_case longer extend/200000000; then
  [ "$rc" -ne 0 ] || fail "a package far longer than signed was accepted"
  [ ! -e "$dest/tovi.zip" ] || fail "the package far longer than signed was kept"
  sent=$(curl -fsS --cacert "$dist/tls/ca.pem" "$fault/_control/log" | grep " $fault_path " |
    awk '{ if ($NF > m) m = $NF } END { print m + 0 }')
  [ "$sent" -le $((size + 2000000)) ] || fail "the server sent $sent bytes of a $size-byte package"
  echo "fetch: of a file 200 MB longer than its signed $size bytes the server sent $sent"
fi
[ $failures -eq 0 ] && echo "fetch: dropped and reset downloads resumed, a wrong hash and a far longer file refused"
exit $(( failures > 0 ))
