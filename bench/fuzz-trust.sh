#!/usr/bin/env bash
# Fuzzes the key list, freshness file and kept-state parsers (trust/) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, from a
# well-formed file of each. Not part of the tests: run it by hand after
# changing a parser.
#   bench/fuzz-trust.sh [SECONDS]     (default 180)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
seconds=${1:-180}
fuzz_build fuzz-trust "$root/bench/fuzz_trust.cpp" "$root/trust/key_list.cpp" "$root/trust/freshness.cpp" \
  "$root/trust/signed_text.cpp" "$root/updater/infofile.cpp" "$root/updater/url.cpp" "$root/updater/version.cpp" \
  "$root/updater/release_rules.cpp" "$root/zip/entry_name.cpp" -lz

sig=$(printf 'ab%.0s' $(seq 32))$(printf '01%.0s' $(seq 32))
key=$(printf '5a%.0s' $(seq 64))
hash=$(printf '0f%.0s' $(seq 32))
printf 'tovi-keys: 1\nroot: 0123456789abcdef\npublished: 2026-12-17T14:05:00Z\nexpires: 2027-12-17T14:05:00Z\nrelease: 1111111111111111 2028-01-01T00:00:00Z %s\nfreshness: 2222222222222222 2028-01-01T00:00:00Z %s\nrevoked: 3333333333333333\nnext-root: 4444444444444444 %s\nsignature: %s\n' \
  "$key" "$key" "$key" "$sig" >"$work/corpus/keys"
printf 'tovi-fresh: 2\nkey: 2222222222222222\npublished: 2026-12-17T00:10:00Z\nexpires: 2026-12-24T00:10:00Z\nkeys: %s\nfile: tovi.inf %s\nfile: tovi_bin.inf %s\nsignature: %s\n' \
  "$hash" "$hash" "$hash" "$sig" >"$work/corpus/fresh"
printf 'published=2026-12-17T14:05:00Z root=0123456789abcdef:%s next=4444444444444444:%s retired=5555555555555555,6666666666666666' \
  "$key" "$key" >"$work/corpus/state"
printf '"tovi-keys: 1"\n"tovi-fresh: 1"\n"tovi-fresh: 2"\n"1.0.4/"\n"root: "\n"release: "\n"freshness: "\n"revoked: "\n"next-root: "\n"key: "\n"keys: "\n"file: "\n"published: "\n"expires: "\n"signature: "\n"\\x0a"\n"2026-02-28T23:59:59Z"\n"published="\n" root="\n" next="\n" retired="\n' >"$work/dict"
fuzz_run fuzz-trust "$seconds"
