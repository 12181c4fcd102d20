#!/usr/bin/env bash
# nginx and the fault server as a host client (curl) meets them: Range,
# basic auth, and each fault the update agent's tests rely on.
#   servers_test.sh DIST_DIR PORT FAULT_PORT UNTRUSTED_PORT
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dist=${1:?DIST_DIR} port=${2:?PORT} fport=${3:?FAULT_PORT} uport=${4:?UNTRUSTED_PORT}
fixture() { bash "$here/../fixture.sh" "$@"; }
# shellcheck source=../../wait-for.sh
. "$here/../../wait-for.sh"
trap 'fixture stop "$dist"' EXIT
fixture start "$dist" "$port" "$fport" "$uport" - - || exit 1
. "$dist/servers.env"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

pkg=$dist/www/app/tovi/tovi.zip
head -c 3000000 /dev/urandom >"$pkg"
mkdir -p "$dist/www/private" && cp "$pkg" "$dist/www/private/tovi.zip"
out=$dist/servers-test.out

# get ARGS...: "<http code> <bytes> <curl exit>" for one request
get() {
  local r
  r=$(curl -s --cacert "$dist/tls/ca.pem" -o "$out" -w '%{http_code} %{size_download}' "$@")
  echo "$r $?"
}
N=https://localhost:$port F=https://localhost:$fport
flipped() { [ "$(cmp "$out" "$pkg" 2>&1 | grep -c differ)" = 1 ]; }

cases=(
  # want (a pattern for "code bytes curl-exit"; 18: body short, 56: reset,
  # 60: certificate refused) | curl arguments
  "200 3000000 0|$N/app/tovi/tovi.zip"
  "206 10 0|-r 2999990- $N/app/tovi/tovi.zip"
  "416 |-r 3000000- $N/app/tovi/tovi.zip"
  "401 |$N/private/tovi.zip"
  "200 3000000 0|-u $AUTH_USER:$AUTH_PASSWORD $N/private/tovi.zip"
  "401 |-u $AUTH_USER:wrong $N/private/tovi.zip"
  "200 3000000 0|$F/app/tovi/tovi.zip"
  "206 10 0|-r 2999990- $F/app/tovi/tovi.zip"
  "416 |-r 3000000- $F/app/tovi/tovi.zip"
  "404 |$F/app/tovi/missing.zip"
  "400 |--path-as-is $F/app/../../tls/ca.key"
  "200 1000 18|$F/drop-after/1000/once/app/tovi/tovi.zip"
  "206 2999000 0|-r 1000- $F/drop-after/1000/once/app/tovi/tovi.zip"
  "200 1000 18|$F/tag/2/drop-after/1000/once/app/tovi/tovi.zip"
  "206 0 18|-r 1000- $F/drop-after/1000/always/app/tovi/tovi.zip"
  "206 1000 18|-r 500- $F/drop-after/1500/always/app/tovi/tovi.zip"
  "200 [0-9]+ 56|$F/reset-after/200000/always/app/tovi/tovi.zip"
  "404 |$F/status/404/app/tovi/tovi.zip"
  "500 |$F/status/500/app/tovi/tovi.zip"
  "401 |$F/auth/u1/p1/app/tovi/tovi.zip"
  "401 |-u u1:p2 $F/auth/u1/p1/app/tovi/tovi.zip"
  "200 3000000 0|-u u1:p1 $F/auth/u1/p1/app/tovi/tovi.zip"
  "200 3000000 0|-r 100- $F/no-range/app/tovi/tovi.zip"
  "200 3000000 0|$F/corrupt/app/tovi/tovi.zip"
  "200 3001000 0|$F/extend/1000/app/tovi/tovi.zip"
  "206 1010 0|-r 2999990- $F/extend/1000/app/tovi/tovi.zip"
  "302 |$F/redirect-http/app/tovi/tovi.zip"
  "200 3000000 0|http://localhost:$fport/app/tovi/tovi.zip"
  "000 0 60|https://localhost:$uport/app/tovi/tovi.zip"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  eval "args=(${c#*|})"
  got=$(get "${args[@]}")
  [[ "$got" =~ ^$want ]] || fail "${c#*|}: got '$got', want '$want'"
  if [[ "${c#*|}" == *corrupt* ]]; then
    flipped || fail "corrupt: not exactly one byte changed"
  elif [ "$want" = "200 3000000 0" ]; then
    cmp -s "$out" "$pkg" || fail "${c#*|}: body differs"
  fi
done

# extend: the file, then more bytes; a range within the file is the file's.
get -r 0-2999999 "$F/extend/1000/app/tovi/tovi.zip" >/dev/null && cmp -s "$out" "$pkg" || fail "extend: not the file"

# slow: 200 kB at 400 kB/s takes about half a second.
start=$(date +%s%N)
got=$(get -r 0-199999 "$F/slow/400000/app/tovi/tovi.zip")
ms=$((($(date +%s%N) - start) / 1000000))
[[ "$got" == "206 200000 0" && $ms -ge 400 ]] || fail "slow: $got in $ms ms"

# stall: the headers, a pause, then the whole body.
start=$(date +%s%N)
got=$(get "$F/stall/1/app/tovi/tovi.zip")
ms=$((($(date +%s%N) - start) / 1000000))
[[ "$got" == "200 3000000 0" && $ms -ge 1000 ]] || fail "stall: $got in $ms ms"
cmp -s "$out" "$pkg" || fail "stall: body differs"

# gate (through nginx, as the installer meets it): the body held, trickling,
# until the gate is opened; then all of it.
held=$dist/servers-test.held
curl -s --cacert "$dist/tls/ca.pem" -o "$held" "$N/gate/g1/app/tovi/tovi.zip" &
gated=$!
trickled() { [ "$(stat -c %s "$held" 2>/dev/null || echo 0)" -ge 4096 ]; }
wait_for "a trickle through the gate" 30 trickled || fail "gate: nothing came while held"
kill -0 "$gated" 2>/dev/null && [ "$(stat -c %s "$held")" -lt 3000000 ] || fail "gate: the body was not held"
curl -fsS --cacert "$dist/tls/ca.pem" "$F/_control/open/g1" >/dev/null || fail "gate: open"
wait "$gated" && cmp -s "$held" "$pkg" || fail "gate: not the whole file once open"
got=$(get "$N/gate/g1/app/tovi/tovi.zip")
[[ "$got" == "200 3000000 0" ]] || fail "gate: open for later requests: $got"
rm -f "$held"

# The log shows what a client sent, and reset forgets the fired `once`.
curl -s --cacert "$dist/tls/ca.pem" "$F/_control/log" | grep -qx "GET /drop-after/1000/once/app/tovi/tovi.zip bytes=1000- 206 2999000" \
  || fail "control log"
curl -s --cacert "$dist/tls/ca.pem" "$F/_control/reset" >/dev/null
got=$(get "$F/drop-after/1000/once/app/tovi/tovi.zip")
[[ "$got" == "200 1000 18" ]] || fail "once after reset: $got"
log=$(curl -s --cacert "$dist/tls/ca.pem" "$F/_control/log")
[ "$log" = "GET /drop-after/1000/once/app/tovi/tovi.zip - 200 1000" ] || fail "log after reset: $log"

rm -f "$out"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "servers: all checks passed"
