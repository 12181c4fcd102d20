#!/usr/bin/env bash
# Fuzzes the information-file parser with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer (clang from Debian), starting from a
# well-formed file and a few broken ones. Not part of the tests: run it by
# hand after changing the parser.
#   bench/fuzz-infofile.sh [SECONDS]     (default 180)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
seconds=${1:-180}
fuzz_build fuzz-infofile "$root/bench/fuzz_infofile.cpp" "$root/updater/infofile.cpp" "$root/updater/url.cpp" "$root/rollout/rollout.cpp" \
  "$root/updater/version.cpp" "$root/zip/entry_name.cpp" -lz

sig=$(printf 'ab%.0s' $(seq 64))
hash=$(printf '0f%.0s' $(seq 32))
head='tovi-inf: 1
version: 1.0.3
method: download-only'
printf '%s\npackage: https://dist.example.com:8443/app/tovi/tovi.zip 12345 %s\nnotes: 企业浏览器版本升级记录\nsignature: %s\n' \
  "$head" "$hash" "$sig" >"$work/corpus/good"
printf '%s\npackage: https://dist.example.com:8443/a/bin.zip 1 %s\npackage: https://dist.example.com:8443/a/tovi.zip 99 %s\nsignature: %s\n' \
  "$head" "$hash" "$hash" "$sig" >"$work/corpus/two"
printf '%s\npackage: https://dist.example.com:8443/app/../CON 12 %s\nsignature: %s\n' "$head" "$hash" "$sig" >"$work/corpus/bad"
stamps='key: 0123456789abcdef
for: tovi browser
published: 2026-12-17T14:05:00Z
expires: 2027-06-15T14:05:00Z'
printf 'tovi-inf: 2\n%s\n%s\npackage: https://dist.example.com:8443/app/tovi/tovi.zip 12345 %s\nsignature: %s\n' \
  "$stamps" "${head#tovi-inf: 1$'\n'}" "$hash" "$sig" >"$work/corpus/format2"
printf 'tovi-inf: 2\n%s\nversion: 1.0.3\nrollout: 2026-12-17T14:05:00Z 5%% 1d, 12.5%% 12h, 100%%\npause: 2026-12-18T00:00:00Z\nrelease: 1.0.3\nrelease: 1.0.2\nmethod: download-only\npackage: https://dist.example.com:8443/app/tovi/tovi.zip 12345 %s\nsignature: %s\n' \
  "$stamps" "$hash" "$sig" >"$work/corpus/rollout"

printf '"tovi-inf: "\n"version: "\n"method: "\n"package: "\n"notes: "\n"signature: "\n"https://dist.example.com:8443/"\n"download-only"\n"\\x0a"\n"key: "\n"for: "\n"published: "\n"expires: "\n"2026-02-28T23:59:59Z"\n"rollout: "\n"pause: "\n"release: "\n"%%, "\n" 1d"\n' >"$work/dict"
fuzz_run fuzz-infofile "$seconds"
