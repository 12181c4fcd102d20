#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs every test:
# native (host compiler), asan (sanitizers), win64 (under Wine), win32 (the
# shipped exe: its imports checked, and its own lane under the emulated
# 32-bit Wine).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh || exit 1

presets=(native asan win64 win32)
passed=0 failed=0 status=0
trap 'bash scripts/wine-env.sh stop build/win64/wine >/dev/null 2>&1
      bash scripts/wine32-env.sh stop build/win32/wine >/dev/null 2>&1' EXIT

for preset in "${presets[@]}"; do
  echo "=== $preset: build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    echo "=== $preset: build failed"
    status=1
    continue
  fi
  echo "=== $preset: test"
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    status=1
  fi
  rm -f "$log"
done

echo
echo "tests: $passed passed, $failed failed"
exit $status
