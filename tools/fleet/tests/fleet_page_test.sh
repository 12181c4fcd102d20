#!/usr/bin/env bash
# The fleet report's page in headless Chromium, as an administrator opens it:
# a small generated log's page loads at 1280x800 with no console message (a
# refused fetch or a policy violation would be one), its three charts are in
# the document Chromium built, and a screenshot is taken (fleet.png in
# WORKDIR, for a person to look at).
#   fleet_page_test.sh TOVI_FLEET TOVI_FLEET_LOGGEN WORKDIR
set -uo pipefail
fleet=${1:?TOVI_FLEET}
loggen=${2:?TOVI_FLEET_LOGGEN}
work=${3:?WORKDIR}
rm -rf "$work" && mkdir -p "$work/home" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "chromium missing: run scripts/setup.sh" >&2
  exit 1
fi

"$loggen" --machines 300 --days 30 --lines 30000 --seed 7 --bad-every 5000 --out access.log 2>/dev/null || fail "loggen"
"$fleet" --target 1.0.4=60 --target 1.0.3=90 --html fleet.html access.log >fleet.txt 2>fleet.err || fail "tovi-fleet"

# chrome ARGS...: headless Chromium in a profile and HOME of its own, its
# whole process group ended afterwards so that no helper outlives the test.
chrome() {
  HOME=$work/home setsid "$browser" --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions \
    --user-data-dir="$work/profile" --window-size=1280,800 --hide-scrollbars \
    --enable-logging=stderr --v=0 "$@" &
  local pid=$!
  # Bounded for a loaded 2-core machine; Chromium ends by itself once done.
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt 1200 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -0 "$pid" 2>/dev/null && fail "chromium still running after 120 s: $*"
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

chrome --screenshot="$work/fleet.png" "file://$work/fleet.html" >shot.out 2>shot.err
chrome --dump-dom "file://$work/fleet.html" >dom.html 2>dom.err

# The screenshot: a PNG of 1280x800 with something drawn on it.
python3 - "$work/fleet.png" <<'PY' || fail "screenshot: $(cat shot.err | tail -3)"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
w, h = struct.unpack(">II", data[16:24])
assert (w, h) == (1280, 800), f"{w}x{h}"
# Inflate the image data: a page of colour charts squeezes far less than a blank one.
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    if kind == b"IDAT":
        idat += data[pos + 8:pos + 8 + n]
    pos += 12 + n
raw = zlib.decompress(idat)
assert len(idat) * 40 > len(raw), f"the screenshot looks blank ({len(idat)} bytes for {len(raw)})"
PY

# No console message at all: the page has no script, so any is an error
# (a blocked load, a policy refusal).
for log in shot.err dom.err; do
  grep -E 'CONSOLE|Content Security Policy|Refused to|net::ERR' "$log" && fail "console message in $log"
done

grep -q '<p id="end"' dom.html || fail "the page did not load to its end"
for chart in chart-versions chart-rollout chart-failures; do
  grep -q "<svg id=\"$chart\"" dom.html || fail "no $chart in the page"
done
[ "$(grep -o "<rect " dom.html | wc -l)" -ge 30 ] || fail "versions chart without bars"
[ "$(grep -o '<polyline ' dom.html | wc -l)" -ge 2 ] || fail "rollout chart without a line per release"
grep -qiE '<script|<link|<iframe|<img' dom.html && fail "the page has something that loads or runs"

[ $failures = 0 ] && echo "fleet page: all checks passed ($work/fleet.png)"
exit $((failures > 0))
