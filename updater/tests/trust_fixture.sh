#!/usr/bin/env bash
# Releases under root keys for the agent's tests under Wine, made with
# tovi-publish as an administrator would:
#   trust_fixture.sh TOVI_PUBLISH WWW KEYS HOST
# KEYS/{root,relA,relB,fresh}: the run's keys (the agent takes root/pub.hex).
# WWW/app/agent-trust:   tovi.inf 1.0.3 signed by relA, a kept 1.0.2/tovi.inf
#                        by relB; the key list names relA and relB; a
#                        current freshness file naming both by path.
# WWW/app/agent-revoked: the same tovi.inf; a later key list revokes relA
#                        (no new build); a current freshness file.
# WWW/app/agent-stale:   as agent-trust, its freshness file expired.
set -euo pipefail
publish=${1:?TOVI_PUBLISH}
www=${2:?WWW}
keys=${3:?KEYS}
host=${4:?HOST}
rm -rf "$keys" && mkdir -p "$keys"
for k in root relA relB fresh; do "$publish" keygen "$keys/$k" >/dev/null; done
now=$(date -u +%s)
at() { date -u -d "@$(($now + $1))" +%Y-%m-%dT%H:%M:%SZ; }

release() {  # DIR KEYLIST-OPTIONS...
  local dir=$www/app/$1
  shift
  rm -rf "$dir" && mkdir -p "$dir"
  head -c 200000 /dev/urandom >"$dir/tovi.zip"
  "$publish" publish --key "$keys/relA/key.pem" --base-url "https://$host/app/$(basename "$dir")" --version 1.0.3 \
    --published "$(at -7200)" "$dir/tovi.zip" --out "$dir/tovi.inf" >/dev/null
  "$publish" keys make --root "$keys/root/pub.hex" --freshness "$keys/fresh/pub.hex" "$@" --out "$dir/tovi.keys.unsigned" >/dev/null
  "$publish" keys sign --root-key "$keys/root/key.pem" --out "$dir/tovi.keys" "$dir/tovi.keys.unsigned" >/dev/null
  rm "$dir/tovi.keys.unsigned"
}

release agent-trust --published "$(at -3600)" --release "$keys/relA/pub.hex" --release "$keys/relB/pub.hex"
# A release kept in its own folder (as for a pinned machine): covered by the
# product folder's key list and freshness file, none of its own.
mkdir -p "$www/app/agent-trust/1.0.2"
head -c 100000 /dev/urandom >"$www/app/agent-trust/1.0.2/tovi.zip"
"$publish" publish --key "$keys/relB/key.pem" --base-url "https://$host/app/agent-trust/1.0.2" --version 1.0.2 \
  --published "$(at -7200)" "$www/app/agent-trust/1.0.2/tovi.zip" --out "$www/app/agent-trust/1.0.2/tovi.inf" >/dev/null
"$publish" refresh --key "$keys/fresh/key.pem" --dir "$www/app/agent-trust" --root "$keys/root/pub.hex" >/dev/null

release agent-revoked --published "$(at -1800)" --release "$keys/relB/pub.hex" --revoke "$keys/relA/pub.hex"
"$publish" refresh --key "$keys/fresh/key.pem" --dir "$www/app/agent-revoked" --root "$keys/root/pub.hex" \
  >/dev/null 2>&1

release agent-stale --published "$(at -3600)" --release "$keys/relA/pub.hex" --release "$keys/relB/pub.hex"
"$publish" refresh --key "$keys/fresh/key.pem" --dir "$www/app/agent-stale" --root "$keys/root/pub.hex" \
  --published "$(at -$((8 * 86400)))" >/dev/null
echo "trust fixture: $www/app/agent-{trust,revoked,stale}"
