#!/usr/bin/env bash
# tovi-publish against OpenSSL's own verifier: a published file verifies with
# the key's pub.hex, any changed byte breaks it, and bad input is refused
# without touching an existing information file.
#   publish_test.sh TOVI_PUBLISH WORKDIR
set -uo pipefail
publish=${1:?TOVI_PUBLISH}
work=${2:?WORKDIR}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unhex() { tr a-f A-F | basenc --base16 -d; }

# verify INFOFILE PUBHEX: the signature line checked by openssl alone.
verify() {
  local inf=$1 pub=$2 sig
  sig=$(tail -n 1 "$inf" | sed -n 's/^signature: \([0-9a-f]\{128\}\)$/\1/p')
  [ -n "$sig" ] || return 1
  head -c "$(($(stat -c %s "$inf") - 140))" "$inf" >signed.bin
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "${sig:0:64}" "${sig:64}" >sig.cnf
  openssl asn1parse -genconf sig.cnf -out sig.der -noout >/dev/null || return 1
  # SubjectPublicKeyInfo of a P-256 key: a fixed header, then 04 X Y.
  { printf '3059301306072a8648ce3d020106082a8648ce3d03010703420004'; tr -d '\n' <"$pub"; } | unhex >pub.der
  openssl pkey -pubin -inform DER -in pub.der -out pub.pem 2>/dev/null || return 1
  openssl dgst -sha256 -verify pub.pem -signature sig.der signed.bin >/dev/null 2>&1
}

# --- keygen
"$publish" keygen keys >/dev/null || fail "keygen"
[ "$(stat -c %a keys/key.pem)" = 600 ] || fail "key.pem mode is $(stat -c %a keys/key.pem)"
grep -qxE '[0-9a-f]{128}' keys/pub.hex || fail "pub.hex is not 128 hex digits"
[ "$(wc -l <keys/pub.hex)" = 1 ] || fail "pub.hex is not one line"
cp keys/key.pem key.before
"$publish" keygen keys 2>err.txt && fail "keygen over an existing key succeeded"
grep -q 'not overwriting' err.txt || fail "keygen over a key: $(cat err.txt)"
cmp -s keys/key.pem key.before || fail "keygen changed an existing key"
# pub.hex is the public half of key.pem.
openssl pkey -in keys/key.pem -pubout -outform DER 2>/dev/null | tail -c 64 | basenc --base16 -w0 | tr A-F a-f >derived.hex
[ "$(cat derived.hex)" = "$(cat keys/pub.hex)" ] || fail "pub.hex does not match key.pem"

# --- publish: two packages, Chinese notes with CRLF endings and an empty line
head -c 300000 /dev/urandom >tovi.zip
head -c 1234 /dev/urandom >bin.zip
printf '修复了升级问题\r\n\r\nsecond line\r\n' >notes.txt
"$publish" publish --key keys/key.pem --base-url https://localhost:8443/app/tovi/ --version 1.10.0 \
  --published 2026-12-17T14:05:00Z --expires-days 30 --notes notes.txt tovi.zip bin.zip --out tovi.inf >out.txt ||
  fail "publish"
grep -q 'expires 2027-01-16T14:05:00Z' out.txt || fail "the expiry is not printed: $(cat out.txt)"
keyid=$(unhex <keys/pub.hex | sha256sum | cut -c1-16)
expected="tovi-inf: 2
key: $keyid
for: tovi browser
published: 2026-12-17T14:05:00Z
expires: 2027-01-16T14:05:00Z
version: 1.10.0
method: download-only
package: https://localhost:8443/app/tovi/tovi.zip 300000 $(sha256sum tovi.zip | cut -c1-64)
package: https://localhost:8443/app/tovi/bin.zip 1234 $(sha256sum bin.zip | cut -c1-64)
notes: 修复了升级问题
notes: 
notes: second line"
[ "$(head -n -1 tovi.inf)" = "$expected" ] || { fail "information file body"; diff <(head -n -1 tovi.inf) <(echo "$expected") >&2; }
tail -n 1 tovi.inf | grep -qxE 'signature: [0-9a-f]{128}' || fail "signature line"
[ "$(tail -c 1 tovi.inf | od -An -c | tr -d ' ')" = '\n' ] || fail "no final LF"
verify tovi.inf keys/pub.hex || fail "openssl does not verify a published file"
ls -a | grep -q '^\.tovi\.inf\.' && fail "temporary file left behind"

# Every kind of change breaks the signature: a body byte, a signature byte,
# a line added before the signature.
size=$(stat -c %s tovi.inf)
for offset in 10 40 $((size / 2)) $((size - 2)); do
  cp tovi.inf changed.inf
  orig=$(dd if=changed.inf bs=1 skip="$offset" count=1 2>/dev/null)
  # A hex digit becomes another hex digit, anything else becomes 'x'.
  case "$orig" in [0-8]) new=$((orig + 1)) ;; 9) new=a ;; [a-e]) new=f ;; *) new=x ;; esac
  printf '%s' "$new" | dd of=changed.inf bs=1 seek="$offset" conv=notrunc 2>/dev/null
  cmp -s changed.inf tovi.inf && fail "byte $offset not changed"
  verify changed.inf keys/pub.hex && fail "a file changed at byte $offset still verifies"
done
{ head -n -1 tovi.inf; echo "notes: added"; tail -n 1 tovi.inf; } >changed.inf
verify changed.inf keys/pub.hex && fail "a file with a line added still verifies"
"$publish" keygen other >/dev/null || fail "second keygen"
verify tovi.inf other/pub.hex && fail "verifies against another key"

# Methods other than the default, no notes.
"$publish" publish --key keys/key.pem --base-url https://dist.example.com --version 2 --method self-upgrade \
  bin.zip --out self.inf >/dev/null || fail "publish self-upgrade"
grep -qx 'method: self-upgrade' self.inf || fail "method line"
grep -qx 'for: tovi self' self.inf || fail "for line from the file's name: $(grep '^for:' self.inf)"
grep -qx "package: https://dist.example.com/bin.zip 1234 $(sha256sum bin.zip | cut -c1-64)" self.inf || fail "package at the host's root"
grep -q '^notes:' self.inf && fail "notes without --notes"
verify self.inf keys/pub.hex || fail "self-upgrade file does not verify"

# --- a ZIP package gets its entry index beside the information file, named
# by an index: line right after its package line; other packages get none.
mkdir -p site
python3 - <<'PY' || fail "making runtime.zip"
import zipfile, os
with zipfile.ZipFile("runtime.zip", "w") as z:
    z.writestr(zipfile.ZipInfo("libcef.dll"), os.urandom(3000) + b"x" * 200000, zipfile.ZIP_DEFLATED)
    z.writestr("locales/zh-CN.pak", "中文".encode(), zipfile.ZIP_STORED)
    z.writestr("empty/", b"")
PY
# A ZIP written to a stream: sizes after the data, in a data descriptor.
python3 - <<'PY' || fail "making streamed.zip"
import zipfile, io
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open("streamed.zip", "wb") as f, zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", b"streamed " * 1000)
    z.writestr("b.txt", b"second")
PY
"$publish" publish --key keys/key.pem --base-url https://localhost:8443/app/tovi --version 3.0 runtime.zip \
  streamed.zip bin.zip --out site/tovi.inf >publish-out.txt || fail "publish with indexes"
for zip in runtime.zip streamed.zip; do
  idx=site/$zip.idx
  [ -f "$idx" ] || { fail "no index for $zip"; continue; }
  grep -A1 -x "package: https://localhost:8443/app/tovi/$zip .*" site/tovi.inf | tail -n 1 >line.txt
  [ "$(cat line.txt)" = "index: https://localhost:8443/app/tovi/$zip.idx $(stat -c %s "$idx") $(sha256sum "$idx" | cut -c1-64)" ] ||
    fail "index line of $zip: $(cat line.txt)"
  [ "$(sed -n 2p "$idx")" = "package: $(stat -c %s $zip) $(sha256sum $zip | cut -c1-64)" ] || fail "$idx names another package"
done
grep -q '^index: .*bin.zip.idx' site/tovi.inf && fail "an index line for a package that is no ZIP"
[ -e site/bin.zip.idx ] && fail "an index for a package that is no ZIP"
grep -q '^bin.zip: no entry index (not a ZIP archive)' publish-out.txt || fail "no note for bin.zip: $(cat publish-out.txt)"
# Each entry's signed hash is that of its content; offsets point at its header.
python3 - site/runtime.zip.idx runtime.zip <<'PY' || fail "index entries differ from the archive"
import hashlib, sys, zipfile, struct
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
z = zipfile.ZipFile(sys.argv[2])
raw = open(sys.argv[2], "rb").read()
entries = [l[len("entry: "):].split(" ", 7) for l in lines[2:]]
assert sorted(e[7] for e in entries) == sorted(z.namelist()), entries
for method, crc, csize, size, header, data, sha, name in entries:
    info = z.getinfo(name)
    assert int(method) == info.compress_type and int(crc, 16) == info.CRC and int(size) == info.file_size, name
    assert int(header) == info.header_offset and raw[int(header):int(header) + 4] == b"PK\x03\x04", name
    assert sha == hashlib.sha256(z.read(name)).hexdigest(), name
PY
verify site/tovi.inf keys/pub.hex || fail "the file with index lines does not verify"

# --- refusals: each leaves the existing tovi.inf as it was.
cp tovi.inf tovi.inf.before
: >empty.zip
cp bin.zip 'bad name.zip'; cp bin.zip CON.zip; cp bin.zip .hidden; cp bin.zip lpt1; cp bin.zip Bin.zip
cp bin.zip bin.zip.tovi-part
printf 'a\rb\n' >cr-notes.txt
printf 'bad \xff\xfe utf-8\n' >latin-notes.txt
head -c 70000 /dev/zero | tr '\0' 'x' >long-notes.txt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem 2>/dev/null
ok=(--key keys/key.pem --base-url https://localhost:8443/app/tovi --version 1.0)
cases=(
  "version with 5 parts|--key keys/key.pem --base-url https://h/app --version 1.2.3.4.5 bin.zip"
  "version with a leading zero|--key keys/key.pem --base-url https://h/app --version 1.02 bin.zip"
  "version with a sign|--key keys/key.pem --base-url https://h/app --version 1.-2 bin.zip"
  "version with a blank|--key keys/key.pem --base-url https://h/app --version 1.0\  bin.zip"
  "empty version part|--key keys/key.pem --base-url https://h/app --version 1..2 bin.zip"
  "version over 999999999|--key keys/key.pem --base-url https://h/app --version 1000000000 bin.zip"
  "plain http|--key keys/key.pem --base-url http://h/app --version 1.0 bin.zip"
  "dot-dot segment|--key keys/key.pem --base-url https://h/app/../x --version 1.0 bin.zip"
  "escaped segment|--key keys/key.pem --base-url https://h/app%2fx --version 1.0 bin.zip"
  "query|--key keys/key.pem --base-url https://h/app?x=1 --version 1.0 bin.zip"
  "port out of range|--key keys/key.pem --base-url https://h:70000/app --version 1.0 bin.zip"
  "user in authority|--key keys/key.pem --base-url https://u@h/app --version 1.0 bin.zip"
  "unknown method|${ok[*]} --method install bin.zip"
  "name with a blank|${ok[*]} bad\ name.zip"
  "device name|${ok[*]} CON.zip"
  "device name without extension|${ok[*]} lpt1"
  "dot file|${ok[*]} .hidden"
  "empty package|${ok[*]} empty.zip"
  "missing package|${ok[*]} missing.zip"
  "same name twice|${ok[*]} bin.zip ./bin.zip"
  "no package|${ok[*]}"
  "notes with a lone CR|${ok[*]} --notes cr-notes.txt bin.zip"
  "notes not UTF-8|${ok[*]} --notes latin-notes.txt bin.zip"
  "notes over 64 KiB|${ok[*]} --notes long-notes.txt bin.zip"
  "P-384 key|--key p384.pem --base-url https://h/app --version 1.0 bin.zip"
  "two names differing in case only|${ok[*]} bin.zip Bin.zip"
  "a temporary file's name|${ok[*]} bin.zip.tovi-part"
  "a host over 253 characters|--key keys/key.pem --base-url https://$(printf 'a%.0s' {1..60}).$(printf 'b%.0s' {1..60}).$(printf 'c%.0s' {1..60}).$(printf 'd%.0s' {1..60}).example.com/app --version 1.0 bin.zip"
  "missing key|--key nokey.pem --base-url https://h/app --version 1.0 bin.zip"
  "public half as key|--key keys/pub.hex --base-url https://h/app --version 1.0 bin.zip"
  "for without a package|${ok[*]} --for tovi bin.zip"
  "for in capitals|${ok[*]} --for 'Tovi browser' bin.zip"
  "no days of validity|${ok[*]} --expires-days 0 bin.zip"
  "a published time that is not UTC|${ok[*]} --published 2026-12-17T14:05:00+08:00 bin.zip"
)
for c in "${cases[@]}"; do
  name=${c%%|*}
  eval "args=(${c#*|})"
  "$publish" publish "${args[@]}" --out tovi.inf >out.txt 2>err.txt
  rc=$?
  [ "$rc" -ne 0 ] || fail "$name: accepted"
  [ -s err.txt ] || fail "$name: no message"
  cmp -s tovi.inf tovi.inf.before || fail "$name: the existing information file changed"
done
ls -a | grep -q '^\.tovi\.inf\.' && fail "temporary file left behind after a refusal"

# Publishing again replaces the file in one step; a lower version than the
# file it replaces is published with a warning (a rollback is one).
"$publish" publish "${ok[@]}" --for "tovi runtime" bin.zip --out tovi.inf >/dev/null 2>err.txt || fail "republish"
grep -q 'warning: version 1.0 is lower than 1.10.0' err.txt || fail "no warning of a lower version: $(cat err.txt)"
grep -qx 'version: 1.0' tovi.inf || fail "republished version"
grep -qx 'for: tovi runtime' tovi.inf || fail "--for not written"
verify tovi.inf keys/pub.hex || fail "republished file does not verify"

# --- --per-release: each release in a folder of its own beside the
# information file, which names the packages there; a published release's
# folder never changes, and one that would is refused with nothing written.
mkdir -p site2/app/tovi
zip_pkg() { # NAME CONTENT: a small ZIP package
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").writestr("a.txt", sys.argv[2])' "$1" "$2"
}
mkdir -p r1 r2 && zip_pkg r1/tovi.zip one && zip_pkg r2/tovi.zip two && head -c 5000 /dev/urandom >r1/bin.zip
rel=(--key keys/key.pem --base-url https://localhost:8443/app/tovi --per-release)
"$publish" publish "${rel[@]}" --version 1.0.3 r1/tovi.zip r1/bin.zip --out site2/app/tovi/tovi.inf >/dev/null ||
  fail "per-release publish"
for f in tovi.zip bin.zip; do
  cmp -s "r1/$f" "site2/app/tovi/1.0.3/$f" || fail "per-release: $f not copied into 1.0.3/"
  grep -q "^package: https://localhost:8443/app/tovi/1.0.3/$f " site2/app/tovi/tovi.inf ||
    fail "per-release: $f not named in 1.0.3/"
done
grep -q '^index: https://localhost:8443/app/tovi/1.0.3/tovi.zip.idx ' site2/app/tovi/tovi.inf &&
  [ -f site2/app/tovi/1.0.3/tovi.zip.idx ] || fail "per-release: the index is not in the release's folder"
verify site2/app/tovi/tovi.inf keys/pub.hex || fail "per-release file does not verify"
(cd site2 && find . -type f -exec sha256sum {} + | sort) >release1.sums
# The next release beside it; the first one's folder untouched.
"$publish" publish "${rel[@]}" --version 1.0.4 r2/tovi.zip --out site2/app/tovi/tovi.inf >/dev/null ||
  fail "per-release: next release"
(cd site2/app/tovi/1.0.3 && find . -type f -exec sha256sum {} + | sort) >after.sums
grep ' ./app/tovi/1.0.3/' release1.sums | sed 's| ./app/tovi/1.0.3/| ./|' | cmp -s - after.sums ||
  fail "per-release: publishing 1.0.4 changed 1.0.3's folder"
grep -q '^package: https://localhost:8443/app/tovi/1.0.4/tovi.zip ' site2/app/tovi/tovi.inf ||
  fail "per-release: 1.0.4 not named"
# The same release again: nothing to copy, the same folder.
"$publish" publish "${rel[@]}" --version 1.0.3 r1/tovi.zip --out site2/app/tovi/again.inf >/dev/null ||
  fail "per-release: the same release published again"
# 1.0.3 with other bytes under a name it has: refused, nothing changed.
cp site2/app/tovi/tovi.inf before.inf
"$publish" publish "${rel[@]}" --version 1.0.3 r2/tovi.zip --out site2/app/tovi/tovi.inf >/dev/null 2>err.txt &&
  fail "per-release: a changed package in a published release accepted"
grep -q 'never changed' err.txt || fail "per-release: refusal says: $(cat err.txt)"
cmp -s before.inf site2/app/tovi/tovi.inf || fail "per-release: a refused publish changed the information file"
cmp -s r1/tovi.zip site2/app/tovi/1.0.3/tovi.zip || fail "per-release: a refused publish changed the release"
find site2 -name '.*' | grep -q . && fail "per-release: temporary files left: $(find site2 -name '.*')"
# A flag takes no value, and the option reader refuses what it does not know.
"$publish" publish "${rel[@]}" --version 1.0.5 --per-releases r2/tovi.zip --out x.inf 2>err.txt &&
  fail "unknown option accepted"
grep -q 'unknown option --per-releases' err.txt || fail "unknown option: $(cat err.txt)"
"$publish" publish "${rel[@]}" --version 2>err.txt && fail "an option without its value accepted"
grep -q -- '--version needs a value' err.txt || fail "missing value: $(cat err.txt)"

# --- --runtime: the browser's release names the runtime it needs, after its
# version; a renewal keeps the line. A value that is not a version is refused.
"$publish" publish "${ok[@]}" --runtime 2.0.1 tovi.zip --out paired.inf >/dev/null || fail "publish --runtime"
sed -n '/^version: /{n;p;}' paired.inf | grep -qx 'runtime: 2.0.1' || fail "--runtime: no runtime line after version"
"$publish" renew --key keys/key.pem --out paired-renewed.inf paired.inf >/dev/null 2>err.txt || fail "renew of a paired file: $(cat err.txt)"
grep -qx 'runtime: 2.0.1' paired-renewed.inf || fail "renew dropped the runtime line"
"$publish" publish "${ok[@]}" --runtime 2.x tovi.zip --out x.inf 2>err.txt && fail "--runtime 2.x accepted"
grep -q -- "--runtime '2.x' is not a version" err.txt || fail "--runtime 2.x: $(cat err.txt)"

# --- renew: new stamps and signature, the rest byte for byte, with the key
# given (a rotation renews with the next key, trusting the old one's half).
"$publish" publish "${ok[@]}" --published 2026-01-01T00:00:00Z --expires-days 3650 --notes notes.txt tovi.zip bin.zip \
  --out renew.inf >/dev/null || fail "publish for renew"
sed -n '/^version: /,/^notes: second line$/p' renew.inf >body.before
"$publish" renew --key other/key.pem --expires-days 10 renew.inf >out.txt 2>err.txt &&
  fail "renew of a file signed with a key it was not told to trust"
grep -q 'does not verify with any trusted key' err.txt || fail "renew, untrusted signer: $(cat err.txt)"
"$publish" renew --key other/key.pem --trust keys/pub.hex --expires-days 10 renew.inf >out.txt || fail "renew: $(cat out.txt)"
sed -n '/^version: /,/^notes: second line$/p' renew.inf >body.after
cmp -s body.before body.after || fail "renew changed the release's lines"
grep -qx 'for: tovi renew' renew.inf || fail "renew changed the for line"
grep -qx "key: $(unhex <other/pub.hex | sha256sum | cut -c1-16)" renew.inf || fail "renew: key line of the new key"
published=$(sed -n 's/^published: //p' renew.inf)
[ "$published" != 2026-01-01T00:00:00Z ] || fail "renew kept the old publication time"
[ "$(date -ud "$(sed -n 's/^expires: //p' renew.inf)" +%s)" -eq $(($(date -ud "$published" +%s) + 10 * 86400)) ] ||
  fail "renew: expiry is not 10 days after publication"
grep -q "expires " out.txt || fail "renew does not print the expiry"
verify renew.inf other/pub.hex || fail "renewed file does not verify with the key it was renewed with"
cp renew.inf renew.before
"$publish" renew --key other/key.pem --published 2026-01-01T00:00:00Z renew.inf 2>err.txt && fail "renew into the past"
cp tovi.zip notinf.inf
"$publish" renew --key other/key.pem notinf.inf 2>err.txt && fail "renew of a file that is not an information file"
cmp -s renew.inf renew.before || fail "a refused renew changed the file"
cmp -s notinf.inf tovi.zip || fail "a refused renew changed the file it refused"
ls -a | grep -q '^\.renew\.inf\.' && fail "temporary file left behind by renew"

# renew signs only what it checked: each case below is refused and leaves
# the file it would write as it was; with --allow-rollback an expired or
# older file is renewed, and an older one says so in a signed downgrade line.
keys=$PWD/keys
mkdir -p rn/1.0.2 && cd rn || exit 1
zip_pkg tovi.zip three && head -c 4000 /dev/urandom >bin.zip && zip_pkg 1.0.2/tovi.zip two
pub=(--key "$keys/key.pem" --base-url https://localhost:8443/app/tovi)
"$publish" publish "${pub[@]}" --version 1.0.3 --expires-days 3650 tovi.zip bin.zip --out tovi.inf >/dev/null &&
  "$publish" publish "${pub[@]}" --version 1.0.2 --expires-days 3650 --per-release 1.0.2/tovi.zip --out old.inf >/dev/null &&
  "$publish" publish "${pub[@]}" --version 1.0.3 --published 2025-01-01T00:00:00Z --expires-days 30 tovi.zip \
    --out expired.inf >/dev/null || fail "renew: publishing the cases' files"
cp tovi.inf live.inf
tamper() { # FILE SED-EXPRESSION: a copy of FILE changed, its signature as it was
  sed "$2" "$1" >"t-$1" && ! cmp -s "$1" "t-$1" || fail "tamper $1 $2"
}
tamper tovi.inf 's/^\(package: [^ ]*tovi.zip\) [0-9]* [0-9a-f]*$/\1 999 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee/'
cp tovi.inf moved.inf && mkdir -p moved && cp tovi.zip tovi.zip.idx bin.zip moved/
# name|what it says|the file and options
cases=(
  "a tampered package line|does not verify|t-tovi.inf"
  "a garbage signature|does not verify|t-tovi.inf:sig"
  "a package beside it that differs|package differs|changed-package"
  "an entry index beside it that differs|entry index differs|changed-index"
  "a package missing beside it|cannot find|missing-package"
  "an expired file|expired at|expired.inf"
  "an older file over the live one|below 1.0.3 of the live file|old.inf --out live.inf"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name says args <<<"$c"
  set -- $args
  target=$1; shift
  rm -rf w && mkdir w && cp -r tovi.zip bin.zip tovi.zip.idx 1.0.2 tovi.inf old.inf expired.inf live.inf w/ && cd w
  case "$target" in
    t-tovi.inf) cp ../t-tovi.inf tovi.inf ;;
    # Well-formed (r random, s = 1) but not a signature of this file.
    t-tovi.inf:sig) { head -n -1 ../tovi.inf; echo "signature: 00$(head -c 31 /dev/urandom | od -An -tx1 | tr -d ' \n')$(printf '%064x' 1)"; } >tovi.inf ;;
    changed-package) zip_pkg tovi.zip other ;;
    changed-index) echo x >>tovi.zip.idx ;;
    missing-package) rm bin.zip ;;
  esac
  case "$target" in t-tovi.inf* | changed-* | missing-*) target=tovi.inf ;; esac
  out=$target
  [ "${1:-}" = --out ] && out=$2
  cp "$out" out.before
  "$publish" renew --key "$keys/key.pem" "$target" "$@" >out.txt 2>err.txt && fail "renew of $name: accepted"
  grep -q "$says" err.txt || fail "renew of $name: $(cat err.txt)"
  cmp -s "$out" out.before || fail "renew of $name: $out changed"
  ls -a | grep -q '^\..*\.inf\.' && fail "renew of $name: a temporary file left"
  case "$name" in
    "an expired file" | "an older file over the live one")
      "$publish" renew --key "$keys/key.pem" "$target" "$@" --allow-rollback >out.txt 2>err.txt ||
        fail "renew --allow-rollback of $name: $(cat err.txt)"
      verify "$out" "$keys/pub.hex" || fail "renew --allow-rollback of $name: does not verify" ;;
  esac
  case "$name" in
    "an older file over the live one")
      grep -qx 'version: 1.0.2' live.inf && grep -A1 -x 'version: 1.0.2' live.inf | grep -qx 'downgrade: 1.0.3' ||
        fail "a rollback without its downgrade line: $(cat live.inf)"
      grep -q 'rollback from 1.0.3 to 1.0.2' out.txt || fail "rollback not told: $(cat out.txt)"
      # Renewed again in place, it keeps the downgrade line.
      "$publish" renew --key "$keys/key.pem" live.inf >/dev/null 2>err.txt || fail "renew of a rolled-back file: $(cat err.txt)"
      grep -qx 'downgrade: 1.0.3' live.inf || fail "renew dropped the downgrade line" ;;
    "an expired file")
      grep -q '^downgrade:' expired.inf && fail "a downgrade line where none is" ;;
  esac
  cd ..
done
# The packages found in a folder given with --packages; a release in a
# folder of its own is found through its address.
"$publish" renew --key "$keys/key.pem" --packages moved moved.inf >/dev/null 2>err.txt || fail "renew --packages: $(cat err.txt)"
"$publish" renew --key "$keys/key.pem" old.inf >/dev/null 2>err.txt || fail "renew of a per-release file: $(cat err.txt)"
cd ..

# --- packages the installer refuses are never published; `for` comes from
# the name the file is served under.
python3 - <<'PY' || fail "making refused packages"
import zipfile, struct, zlib
def make(path, name, unicode=None, mode=None):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("a.txt", b"fine")
        zi = zipfile.ZipInfo(name)
        if unicode is not None:
            u = unicode.encode()
            zi.extra = struct.pack("<HHBI", 0x7075, 5 + len(u), 1, zlib.crc32(name.encode())) + u
        if mode is not None:
            zi.create_system = 3
            zi.external_attr = mode << 16
        z.writestr(zi, b"target.dll" if mode else b"hello")
make("link.zip", "link.dll", mode=0o120777)
make("fifo.zip", "pipe", mode=0o010644)
make("unicode.zip", "readme.txt", unicode="tovi.exe")
make("climb.zip", "../tovi.exe")
make("same-unicode.zip", "readme.txt", unicode="readme.txt")
make("plain-unix.zip", "run.sh", mode=0o100755)
PY
cp tovi.inf tovi.inf.before
for bad in link fifo unicode climb; do
  "$publish" publish "${ok[@]}" $bad.zip --out tovi.inf >out.txt 2>err.txt && fail "package $bad.zip published"
  grep -q 'installer' err.txt || fail "package $bad.zip: $(cat err.txt)"
  cmp -s tovi.inf tovi.inf.before || fail "package $bad.zip: the information file changed"
done
grep -q "reads the entry 'readme.txt' as 'tovi.exe'" <("$publish" publish "${ok[@]}" unicode.zip --out u.inf 2>&1) ||
  fail "the Unicode name is not told"
for good in same-unicode plain-unix; do
  "$publish" publish "${ok[@]}" $good.zip --out good.inf >/dev/null 2>err.txt || fail "package $good.zip refused: $(cat err.txt)"
done
mkdir -p srv
"$publish" publish "${ok[@]}" bin.zip --out srv/tovi.inf.new >/dev/null 2>err.txt || fail "publish to a staging name"
grep -qx 'for: tovi browser' srv/tovi.inf.new || fail "for from a staging name: $(grep '^for:' srv/tovi.inf.new)"
grep -q 'written for the name tovi.inf' err.txt || fail "no warning of the staging name: $(cat err.txt)"
"$publish" publish "${ok[@]}" bin.zip --out srv/tovi.txt >/dev/null 2>err.txt || fail "publish to an odd name"
grep -q 'does not end in .inf' err.txt || fail "no warning of an odd name: $(cat err.txt)"

# --- staging: rollout, pause, resume, pull-back, status. Two releases kept
# per release; every re-signed file verifies and is renewed through renew's
# checks (a package that changed on the host stops it).
mkdir -p stage/app/tovi && head -c 5000 /dev/urandom >s1.zip && head -c 6000 /dev/urandom >s2.zip
st=(--key keys/key.pem --base-url https://localhost:8443/app/tovi --per-release --out stage/app/tovi/tovi.inf)
cp s1.zip tovi.zip
"$publish" publish "${st[@]}" --version 1.0.2 --published 2026-12-01T00:00:00Z tovi.zip >/dev/null || fail "stage: 1.0.2"
cp s2.zip tovi.zip
"$publish" publish "${st[@]}" --version 1.0.3 --published 2026-12-10T00:00:00Z --rollout '5% 1d, 25% 2d, 100%' \
  tovi.zip >/dev/null 2>err.txt || fail "stage: 1.0.3 with phases: $(cat err.txt)"
[ -f stage/app/tovi/1.0.3/tovi.inf ] || fail "stage: no copy of the release's file in its folder"
[ "$(grep '^release: ' stage/app/tovi/tovi.inf | tr '\n' ' ')" = "release: 1.0.3 release: 1.0.2 " ] ||
  fail "stage: the releases still served: $(grep '^release: ' stage/app/tovi/tovi.inf)"
grep -qx 'rollout: 2026-12-10T00:00:00Z 5% 1d, 25% 2d, 100%' stage/app/tovi/tovi.inf ||
  fail "stage: rollout line: $(grep rollout stage/app/tovi/tovi.inf)"
s=stage/app/tovi/tovi.inf
"$publish" status --trust keys/pub.hex --published 2026-12-11T12:00:00Z $s >out.txt || fail "status: $(cat out.txt)"
grep -q 'offered now to 25% of the machines' out.txt || fail "status: share: $(cat out.txt)"
grep -q 'next: 100% from 2026-12-13T00:00:00Z' out.txt || fail "status: next phase: $(cat out.txt)"
grep -q 'verifies' out.txt || fail "status: signature: $(cat out.txt)"
grep -q 'releases still served, for pinned machines: 1.0.3, 1.0.2' out.txt || fail "status: releases: $(cat out.txt)"
"$publish" pause --key keys/key.pem --published 2026-12-11T12:00:00Z $s >/dev/null 2>err.txt || fail "pause: $(cat err.txt)"
grep -qx 'pause: 2026-12-11T12:00:00Z' $s || fail "pause line"
verify $s keys/pub.hex || fail "a paused file does not verify"
"$publish" pause --key keys/key.pem --published 2026-12-11T13:00:00Z $s 2>err.txt && fail "paused twice"
grep -q 'paused already' err.txt || fail "pause twice: $(cat err.txt)"
"$publish" status --trust keys/pub.hex --published 2026-12-20T00:00:00Z $s >out.txt
grep -q 'offered now to 25%' out.txt && grep -q 'paused since 2026-12-11T12:00:00Z' out.txt || fail "status paused: $(cat out.txt)"
# Resumed a day later: the phases go on where they were held.
"$publish" resume --key keys/key.pem --published 2026-12-12T12:00:00Z $s >/dev/null 2>err.txt || fail "resume: $(cat err.txt)"
grep -qx 'rollout: 2026-12-11T00:00:00Z 5% 1d, 25% 2d, 100%' $s || fail "resume: $(grep rollout $s)"
grep -q '^pause:' $s && fail "resume left the pause"
"$publish" rollout 10% --key keys/key.pem --published 2026-12-12T13:00:00Z $s 2>err.txt && fail "a share that falls"
grep -q 'would fall from 25%' err.txt || fail "falling share: $(cat err.txt)"
"$publish" rollout 50% --key keys/key.pem --published 2026-12-12T13:00:00Z $s >/dev/null 2>err.txt || fail "rollout 50%: $(cat err.txt)"
grep -qx 'rollout: 50%' $s || fail "rollout 50%: $(grep rollout $s)"
"$publish" rollout 'half' --key keys/key.pem $s 2>err.txt && fail "a bad share"
grep -q "rollout 'half'" err.txt || fail "bad share: $(cat err.txt)"
cp $s before.inf
printf x >>stage/app/tovi/1.0.3/tovi.zip
"$publish" rollout 60% --key keys/key.pem $s 2>/dev/null && fail "re-staged over a package that changed"
cmp -s $s before.inf || fail "a refused re-stage changed the file"
cp s2.zip stage/app/tovi/1.0.3/tovi.zip
# Pull back to 1.0.2: its own file renewed as a downgrade from 1.0.3.
"$publish" pull-back --to 1.0.2 --key keys/key.pem --published 2026-12-13T00:00:00Z $s >/dev/null 2>err.txt ||
  fail "pull-back: $(cat err.txt)"
grep -qx 'version: 1.0.2' $s && grep -qx 'downgrade: 1.0.3' $s || fail "pull-back: $(head -8 $s)"
grep -q '^rollout:' $s && fail "pull-back kept a rollout it was not given"
grep -q "$(sha256sum s1.zip | cut -c1-64)" $s || fail "pull-back does not name 1.0.2's package"
verify $s keys/pub.hex || fail "pull-back file does not verify"
"$publish" pull-back --to 1.0.1 --key keys/key.pem $s 2>err.txt && fail "pull-back to a release not kept"
grep -q 'not there' err.txt || fail "pull-back to nothing: $(cat err.txt)"
"$publish" pull-back --to 1.0.3 --key keys/key.pem $s 2>err.txt && fail "pull-back upwards"
grep -q 'not below the live version' err.txt || fail "pull-back upwards: $(cat err.txt)"
# --- the key list: made on the publishing host, signed with the root on its
# own machine, checked against the root's public half; each key's signature
# verifies with openssl alone.
for k in root root2 relA relB fresh; do "$publish" keygen $k >/dev/null || fail "keygen $k"; done
mkdir -p trust
"$publish" keys make --root root/pub.hex --release relA/pub.hex --release relB/pub.hex:30 --freshness fresh/pub.hex \
  --out trust/tovi.keys.unsigned >/dev/null 2>err.txt || fail "keys make: $(cat err.txt)"
"$publish" keys sign --root-key relA/key.pem --out trust/tovi.keys trust/tovi.keys.unsigned >/dev/null 2>err.txt &&
  fail "a key list signed with a key it does not name as root"
grep -q 'names another root' err.txt || fail "signing with another root: $(cat err.txt)"
[ -e trust/tovi.keys ] && fail "a refused signing left a key list"
"$publish" keys sign --root-key root/key.pem --out trust/tovi.keys trust/tovi.keys.unsigned >out.txt 2>err.txt ||
  fail "keys sign: $(cat err.txt)"
verify trust/tovi.keys root/pub.hex || fail "the key list does not verify with openssl and the root's pub.hex"
relB=$(unhex <relB/pub.hex | sha256sum | cut -c1-16)
grep -q "release key $relB, expires .* (expires within 30 days)" out.txt || fail "a key near its expiry: $(cat out.txt)"
"$publish" keys check --root root/pub.hex trust/tovi.keys >/dev/null || fail "keys check"
"$publish" keys check --root root2/pub.hex trust/tovi.keys 2>err.txt && fail "a key list checked against another root"
grep -q 'does not trust' err.txt || fail "another root: $(cat err.txt)"
sed 's/^release: /release:  /' trust/tovi.keys >bad.keys
"$publish" keys check --root root/pub.hex bad.keys 2>/dev/null && fail "a changed key list passes its check"

# --- refresh: the freshness file names the key list and every information
# file of the folder; only the listed freshness key signs it.
"$publish" publish --key relA/key.pem --base-url https://localhost:8443/app/tovi --version 1.0.3 bin.zip \
  --out trust/tovi.inf >/dev/null || fail "publish with a release key"
"$publish" refresh --key relA/key.pem --dir trust --root root/pub.hex 2>err.txt && fail "refresh with a release key"
grep -q 'is not the freshness key' err.txt || fail "refresh with a release key: $(cat err.txt)"
"$publish" refresh --key fresh/key.pem --dir trust --root root/pub.hex >out.txt 2>err.txt || fail "refresh: $(cat err.txt)"
verify trust/tovi.fresh fresh/pub.hex || fail "the freshness file does not verify with openssl"
grep -qx "keys: $(sha256sum trust/tovi.keys | cut -c1-64)" trust/tovi.fresh || fail "the key list's hash"
grep -qx "file: tovi.inf $(sha256sum trust/tovi.inf | cut -c1-64)" trust/tovi.fresh || fail "the information file's hash"
exp=$(sed -n 's/^expires: //p' trust/tovi.fresh)
pub=$(sed -n 's/^published: //p' trust/tovi.fresh)
[ $(($(date -d "$exp" +%s) - $(date -d "$pub" +%s))) = $((7 * 86400)) ] || fail "the default expiry is not 7 days"
# A file signed with a key the list does not name is warned about.
"$publish" publish --key root2/key.pem --base-url https://localhost:8443/app/tovi --version 1.0.3 bin.zip \
  --out trust/tovi_bin.inf >/dev/null || fail "publish with an unlisted key"
"$publish" refresh --key fresh/key.pem --dir trust --root root/pub.hex >/dev/null 2>err.txt || fail "refresh again"
grep -q 'tovi_bin.inf is not signed by a current release key' err.txt || fail "no warning of an unlisted key: $(cat err.txt)"
# Kept releases' files are named by their paths below the product's folder,
# in the same freshness file; a folder name the agents never fetch is refused.
mkdir -p trust/1.0.2
"$publish" publish --key relA/key.pem --base-url https://localhost:8443/app/tovi --version 1.0.4 --per-release bin.zip \
  --out trust/tovi.inf >/dev/null || fail "per-release publish under root keys"
"$publish" refresh --key fresh/key.pem --dir trust --root root/pub.hex >/dev/null 2>&1 || fail "refresh with release folders"
grep -qx "tovi-fresh: 2" trust/tovi.fresh || fail "the freshness format"
for f in tovi.inf tovi_bin.inf 1.0.4/tovi.inf; do
  grep -qx "file: $f $(sha256sum trust/$f | cut -c1-64)" trust/tovi.fresh || fail "refresh: $f not named by its path"
done
[ "$(grep -c '^file: ' trust/tovi.fresh)" = 3 ] || fail "refresh named more than the folder holds: $(cat trust/tovi.fresh)"
mkdir -p 'trust/bad name' && cp trust/tovi.inf 'trust/bad name/tovi.inf' && cp trust/tovi.fresh before.fresh
"$publish" refresh --key fresh/key.pem --dir trust --root root/pub.hex >/dev/null 2>err.txt && fail "a folder name with a blank"
grep -q 'not a path the agents fetch' err.txt || fail "bad folder name: $(cat err.txt)"
cmp -s before.fresh trust/tovi.fresh || fail "a refused refresh changed the freshness file"
rm -r 'trust/bad name'
cp trust/tovi.keys trust/1.0.4/
"$publish" refresh --key fresh/key.pem --dir trust/1.0.4 --root root/pub.hex >/dev/null 2>err.txt &&
  fail "refresh of a release's folder"
grep -q 'below the product' err.txt || fail "refresh of a release's folder: $(cat err.txt)"
[ -e trust/1.0.4/tovi.fresh ] && fail "a freshness file written in a release's folder"
rm trust/1.0.4/tovi.keys

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "tovi-publish: all checks passed"
