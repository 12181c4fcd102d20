#!/usr/bin/env bash
# tovi-fleet from the command line: rotated logs, plain and compressed, in any
# order, give the report of the whole; bad lines are counted, never fatal;
# nothing is written but the page it was told to write.
#   fleet_tool_test.sh TOVI_FLEET WORKDIR
set -uo pipefail
fleet=${1:?TOVI_FLEET}
work=${2:?WORKDIR}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# report DAY HOUR ID BROWSER CODE OUTCOME STEP: one line as nginx logs it.
report() {
  printf '203.0.113.9 - - [%02d/Dec/2026:%02d:15:00 +0000] "GET /app/tovi/report?v=1&id=%s&b=%s&r=2.1.0&i=1.0.0&o=%s&c=%d&s=%s&g=broad&d=5100 HTTP/1.1" 204 0 "-" "ToviSetup"\n' \
    "$1" "$2" "$3" "$4" "$6" "$5" "$7"
}
a=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
b=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
c=cccccccccccccccccccccccccccccccc
{ report 1 9 $a 1.0.3 0 installed done; report 1 9 $b 1.0.3 0 installed done; report 1 9 $c 1.0.3 0 installed done; } >access.log.3
{ report 5 9 $a 1.0.3 5 package-refused verify; echo 'garbage line'; report 5 10 $b 1.0.4 0 installed done; } >access.log.2
{ report 12 9 $a 1.0.4 0 installed done
  printf '198.51.100.2 - - [12/Dec/2026:09:20:00 +0000] "GET /app/tovi/tovi.inf HTTP/1.1" 200 812 "-" "ToviSetup"\n'
  printf '198.51.100.2 - - [12/Dec/2026:09:21:00 +0000] "GET /app/tovi/report?v=1&id=%%3Cb%%3E&o=installed&c=0 HTTP/1.1" 204 0 "-" "x"\n'
  report 13 9 $b 1.0.4 7 program-running close; } >access.log.1
report 14 9 $c 1.0.3 1 nothing-to-do check >access.log
cat access.log.3 access.log.2 access.log.1 access.log >all.log
gzip -k access.log.3 access.log.2 && rm access.log.3 access.log.2

"$fleet" --target 1.0.4=50 all.log >whole.txt 2>whole.err || fail "whole log: exit $?"
# Rotated files in another order, two of them compressed.
"$fleet" --target 1.0.4=50 access.log.1 access.log access.log.3.gz access.log.2.gz >rotated.txt 2>rotated.err ||
  fail "rotated logs: exit $?"
cmp -s whole.txt rotated.txt || fail "rotated logs differ from the whole: $(diff whole.txt rotated.txt)"
grep -q 'Machines: 3$' whole.txt || fail "machines: $(cat whole.txt)"
grep -q '2 skipped (1 not nginx combined format, 1 report queries not read)' whole.txt || fail "bad lines not counted"
grep -q 'all.log:5: skipped: not an nginx combined-format line' whole.err || fail "bad line not named: $(cat whole.err)"
grep -qE '^  1\.0\.4 \(newest\) +2 of 3 +66\.7%  target 50\.0%: reached$' whole.txt || fail "rollout: $(grep -A3 ^Rollout whole.txt)"
grep -q 'exit 7 program-running, step close: 1 machines, 1 reports, 1 still failing' whole.txt || fail "failure close"
grep -q "^    \* $b" whole.txt || fail "still failing machine not listed"
grep -q 'exit 5 package-refused, step verify: 1 machines, 1 reports, 0 still failing' whole.txt || fail "failure verify"
"$fleet" --stale-days 3 --now 2026-12-15T12:00:00 all.log >stale.txt || fail "stale: exit $?"
grep -q 'Not seen for 3 days (since 2026-12-12 12:00 UTC): 1 machines' stale.txt || fail "stale: $(tail -3 stale.txt)"
grep -q "^  $a  last seen 2026-12-12 09:15 UTC" stale.txt || fail "stale machine"

# The page, only where told, self-contained.
mkdir out
"$fleet" --html out/fleet.html all.log >/dev/null 2>&1 || fail "html: exit $?"
[ "$(ls out)" = fleet.html ] || fail "html: wrote $(ls out)"
grep -q '<svg id="chart-versions"' out/fleet.html || fail "html: no versions chart"
grep -qiE '<script|://|@import|url\(' out/fleet.html && fail "html: refers to something outside"

# A missing log is reported (exit 1) and the rest still summed up.
"$fleet" all.log nowhere.log >missing.txt 2>missing.err
[ $? = 1 ] || fail "missing log: not exit 1"
grep -q 'nowhere.log: cannot open' missing.err || fail "missing log: $(cat missing.err)"
grep -q 'Machines: 3$' missing.txt || fail "missing log: no report of the rest"

# Usage errors write nothing.
for args in "--target 1.0.4" "--target 1.0.4=150" "--stale-days x" "--now 2026-13-01" "--bogus" ""; do
  # shellcheck disable=SC2086
  "$fleet" $args --html usage.html all.log >/dev/null 2>usage.err
  rc=$?
  [ "$args" = "" ] && { rm -f usage.html; continue; }
  [ $rc = 2 ] || fail "'$args': exit $rc, not 2"
  [ -e usage.html ] && fail "'$args': wrote the page"
  grep -q usage: usage.err || fail "'$args': no usage line"
done
"$fleet" >/dev/null 2>&1; [ $? = 2 ] || fail "no log: not exit 2"

[ $failures = 0 ] && echo "tovi-fleet: all checks passed"
exit $((failures > 0))
