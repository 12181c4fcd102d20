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
# What failed, said again just before the last line: a red run explains itself.
failures=""
trap 'bash scripts/wine-env.sh stop build/win64/wine >/dev/null 2>&1
      bash scripts/wine32-env.sh stop build/win32/wine >/dev/null 2>&1' EXIT

# failed_tests PRESET LOG: "failed: PRESET TEST (why)" for each test ctest
# lists as failed, each followed by the "FAIL [case]: reason" lines of its
# output (the end-to-end scripts') or the GoogleTest cases that failed, as
# ctest shows a failed test's output after its result line.
failed_tests() {
  awk -v preset="$1" '
    $2 == "Test" && $3 ~ /^#[0-9]+:$/ { test = $4; next }
    function note(line) { if (test != "" && !seen[test, line]++ && ++n[test] <= 20) fails[test] = fails[test] "  " line "\n" }
    /^FAIL \[/ { note($0) }
    /^\[  FAILED  \] [^ ]+\.[^ ]+/ { note("FAILED " $4) }
    /^The following tests FAILED:/ { listed = 1; next }
    listed && /^[ \t]+[0-9]+ - / {
      name = $3; why = $0; sub(/^[^(]*/, "", why); sub(/\).*/, ")", why)
      printf "failed: %s %s %s\n%s", preset, name, why, fails[name]
    }' "$2"
}

for preset in "${presets[@]}"; do
  echo "=== $preset: build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    echo "=== $preset: build failed"
    failures+="failed: $preset (the build)"$'\n'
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
    failures+="failed: $preset (ctest gave no summary)"$'\n'
    status=1
  fi
  lines=$(failed_tests "$preset" "$log")
  [ -z "$lines" ] || failures+="$lines"$'\n'
  rm -f "$log"
done

echo
printf '%s' "$failures"
echo "tests: $passed passed, $failed failed"
exit $status
