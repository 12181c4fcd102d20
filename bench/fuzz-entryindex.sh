#!/usr/bin/env bash
# Fuzzes the entry-index parser and the entry decoder with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang from Debian),
# starting from a well-formed index and a local header. Not part of the
# tests: run it by hand after changing either.
#   bench/fuzz-entryindex.sh [SECONDS]     (default 180)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
seconds=${1:-180}
fuzz_build fuzz-entryindex "$root/bench/fuzz_entryindex.cpp" "$root/updater/entry_index.cpp" "$root/updater/infofile.cpp" "$root/rollout/rollout.cpp" \
  "$root/updater/url.cpp" "$root/updater/version.cpp" "$root/zip/entry_name.cpp" -lz

hash=$(printf '0f%.0s' $(seq 32))
printf 'tovi-index: 1\npackage: 5000 %s\nentry: 8 1c291ca3 100 300 0 40 %s libcef.dll\nentry: 0 00000000 0 0 140 180 %s locales/\n' \
  "$hash" "$hash" "$hash" >"$work/corpus/good"
# A local header for "a", stored, then its data.
printf 'PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x00\x00\x05\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00ahello' \
  >"$work/corpus/header"
printf '"tovi-index: 1"\n"package: "\n"entry: "\n"PK\\x03\\x04"\n" 8 "\n" 0 "\n' >"$work/dict"
fuzz_run fuzz-entryindex "$seconds"
