#!/usr/bin/env bash
# tovi-fetch against the loopback nginx with packages that carry an entry
# index: the index checked against the package; a tampered index refused;
# with --delta-from, a tree tovi-unpack installed upgraded by fetching only
# the changed entry, ending in exactly the new release with the unchanged
# files never rewritten.
#   fetch_delta_test.sh WINE_DIR FETCH_EXE UNPACK_EXE DIST_DIR PUBLISH KEY
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:?WINE_DIR} fetch=${2:?FETCH_EXE} unpack=${3:?UNPACK_EXE} dist=${4:?DIST_DIR} publish=${5:?PUBLISH} key=${6:?KEY}
# shellcheck disable=SC1091
. "$dist/servers.env"
base=https://localhost:$DIST_PORT/app/fetch-delta
www=$dist/www/app/fetch-delta work=$dist/fetch-delta
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
wine_run() { bash "$root/scripts/wine-run.sh" "$dir" "$@"; }
rm -rf "$www" "$work" && mkdir -p "$www" "$work/tree" "$work/n"

# release N, and N+1 with one file changed and one gone.
/usr/bin/python3 - "$work" <<'PY' || fail "making the releases"
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(5)
files = {"lib.dll": rng.randbytes(400000) + b"text " * 100000, "a.pak": rng.randbytes(50000), "b.txt": b"release N\n"}
def write(path, content):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in content.items():
            z.writestr(name, data)
write(os.path.join(work, "n", "bin.zip"), dict(files, **{"old.dat": b"gone\n" * 500}))
write(os.path.join(work, "bin.zip"), dict(files, **{"b.txt": "release N+1 升级\n".encode()}))
PY
wine_run "$unpack" "$(winpath "$work/n/bin.zip")" "$(winpath "$work/tree")" >"$work/unpack-n.log" 2>&1 ||
  fail "installing release N: $(tail -n 3 "$work/unpack-n.log")"
cp "$work/bin.zip" "$www/bin.zip"
"$publish" publish --key "$key" --base-url "$base" --version 2.0 "$www/bin.zip" --out "$www/bin.inf" >/dev/null ||
  fail "publish"

# The index checked against the whole package.
mkdir -p "$work/whole"
wine_run "$fetch" "$base/bin.inf" "$(winpath "$work/whole")" >"$work/whole.log" 2>&1 || fail "whole: $(tail -n 3 "$work/whole.log")"
grep -q "bin.zip: entry index of 3 entries checked against the package" "$work/whole.log" ||
  fail "whole: no index check ($(tail -n 2 "$work/whole.log"))"
[ -e "$work/whole/bin.zip.kept" ] && fail "whole: a kept list beside a whole package"

# Only the changed entry fetched and installed; the unchanged files stay as
# they are (a time no extraction gives them tells a rewrite).
touch -d 2001-02-03T04:05:06 "$work/tree/lib.dll" "$work/tree/a.pak"
cp -a "$work/tree" "$work/tree-n-copy"
stamps() { stat -c '%n %Y %i' "$work/tree/lib.dll" "$work/tree/a.pak"; }
before=$(stamps)
log_at=$(wc -l <"$dist/nginx/logs/access.log")
mkdir -p "$work/delta"
wine_run "$fetch" --delta-from "$(winpath "$work/tree")" "$base/bin.inf" "$(winpath "$work/delta")" >"$work/delta.log" 2>&1 ||
  fail "delta: $(tail -n 3 "$work/delta.log")"
grep -q "bin.zip: the changed entries, 2 unchanged files kept in place" "$work/delta.log" ||
  fail "delta: not by entries ($(tail -n 2 "$work/delta.log"))"
[ "$(grep "^file" "$work/delta/bin.zip.kept" | cut -f4 | LC_ALL=C sort | tr '\n' ' ')" = "a.pak lib.dll " ] ||
  fail "delta: kept list $(cat "$work/delta/bin.zip.kept")"
answers=$(tail -n +$((log_at + 1)) "$dist/nginx/logs/access.log" | grep "/fetch-delta/bin.zip HTTP" | awk '{print $9}' | tr '\n' ' ')
[ "$answers" = "206 " ] || fail "delta: the package's answers were '$answers', not one range"
wine_run "$unpack" --kept "$(winpath "$work/delta/bin.zip.kept")" "$(winpath "$work/delta/bin.zip")" \
  "$(winpath "$work/tree")" >"$work/unpack.log" 2>&1 || fail "installing the changed entries: $(tail -n 3 "$work/unpack.log")"
grep -q "1 files installed, 2 kept, 1 removed" "$work/unpack.log" || fail "delta: $(tail -n 1 "$work/unpack.log")"
[ "$(stamps)" = "$before" ] || fail "delta: unchanged files rewritten: $(stamps) (were $before)"
mkdir -p "$work/expect" && /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$work/bin.zip" "$work/expect"
manifest() { (cd "$1" && find . -type f ! -path './.tovi/*' | LC_ALL=C sort | xargs sha256sum); }
[ "$(manifest "$work/tree")" = "$(manifest "$work/expect")" ] || fail "delta: the tree is not exactly release N+1"

# A range broken off half-way resumes from the byte it reached: the same
# release through the fault server, which cuts the package's first answer
# inside the changed entry's data.
cut=$(/usr/bin/python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo("b.txt").header_offset + 40)' \
  "$work/bin.zip")
fault_base=https://localhost:$FAULT_PORT/drop-after/$cut/once/app/fetch-delta
mkdir -p "$www/resume" && cp "$www/bin.zip" "$www/resume/bin.zip"
"$publish" publish --key "$key" --base-url "$fault_base/resume" --version 2.0 "$www/resume/bin.zip" \
  --out "$www/resume/bin.inf" >/dev/null || fail "publish for the resume"
rm -rf "$work/tree-r" && cp -a "$work/tree-n-copy" "$work/tree-r"
curl -sk "https://localhost:$FAULT_PORT/_control/reset" >/dev/null
mkdir -p "$work/resume"
wine_run "$fetch" --delta-from "$(winpath "$work/tree-r")" "$fault_base/resume/bin.inf" "$(winpath "$work/resume")" \
  >"$work/resume.log" 2>&1 || fail "resume: $(tail -n 3 "$work/resume.log")"
curl -sk "https://localhost:$FAULT_PORT/_control/log" | grep "/resume/bin.zip " >"$work/resume-answers.log"
# "GET PATH RANGE STATUS BYTES": the range cut at the entry, then the rest of it.
read -r first_range first_bytes second_range <<<"$(awk '{ r[NR] = $3; b[NR] = $5 } END { print r[1], b[1], r[2] }' "$work/resume-answers.log")"
first_from=${first_range#bytes=} first_from=${first_from%-*} range_end=${first_range##*-}
[ "$(wc -l <"$work/resume-answers.log")" = 2 ] && [ "$second_range" = "bytes=$((first_from + first_bytes))-$range_end" ] &&
  [ $((first_from + first_bytes)) = "$cut" ] || fail "resume: the package's answers were $(tr '\n' ';' <"$work/resume-answers.log")"
cmp -s "$work/resume/bin.zip" "$work/delta/bin.zip" || fail "resume: not the same entries as without the break"

# An index changed on the server: refused against its signed hash.
printf 'x' >>"$www/bin.zip.idx"
mkdir -p "$work/tampered"
wine_run "$fetch" "$base/bin.inf" "$(winpath "$work/tampered")" >"$work/tampered.log" 2>&1 && fail "tampered: accepted"
grep -q "entry index" "$work/tampered.log" || fail "tampered: $(tail -n 2 "$work/tampered.log")"

[ "$failures" -eq 0 ] && echo "tovi-fetch with entry indexes: all checks passed"
exit $((failures > 0))
