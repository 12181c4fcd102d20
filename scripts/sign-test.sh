#!/usr/bin/env bash
# The signing step with a throwaway certificate made for this run: a signed
# copy of EXE verifies against the test CA, a changed byte or no signature
# does not, a timestamp from a loopback server verifies, and a failed signing
# leaves no file behind.
#   sign-test.sh EXE WORKDIR
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exe=$(realpath "${1:?EXE}") work=${2:?WORKDIR}
rm -rf "$work" && mkdir -p "$work" && cd "$work" && work=$(pwd) || exit 1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
verify() { osslsigncode verify -CAfile ca.pem -in "$1" >"$1.verify" 2>&1; }

# A test CA and a code-signing certificate it issued, valid for today only.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj "/CN=tovisetup test CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null || exit 1
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=tovisetup test signer" 2>/dev/null || exit 1
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf -out sign.pem 2>/dev/null || exit 1
# The same key with a password, and as PKCS#12: the forms a company's
# certificate comes in.
echo "test-password-$$" >pass.txt
openssl pkey -in sign.key -aes256 -passout file:pass.txt -out sign-enc.key || exit 1
openssl pkcs12 -export -in sign.pem -inkey sign.key -certfile ca.pem -passout file:pass.txt -out sign.pfx || exit 1

# The build may have signed EXE already: start from its unsigned form.
osslsigncode remove-signature -in "$exe" -out base.exe >/dev/null 2>&1 || cp "$exe" base.exe
exe=$work/base.exe
cp "$exe" unsigned.exe
verify unsigned.exe && fail "an unsigned exe verifies"

for form in pem enc pfx; do
  cp "$exe" "$form.exe"
  case $form in
    pem) bash "$here/sign.sh" --cert sign.pem --key sign.key "$form.exe" ;;
    enc) bash "$here/sign.sh" --cert sign.pem --key sign-enc.key --pass-file pass.txt "$form.exe" ;;
    pfx) bash "$here/sign.sh" --cert sign.pfx --pass-file pass.txt "$form.exe" ;;
  esac || fail "signing ($form) failed"
  if verify "$form.exe"; then
    grep -q 'Signature verification: ok' "$form.exe.verify" || fail "$form: no verification line"
  else
    cat "$form.exe.verify" >&2
    fail "the signed exe ($form) does not verify"
  fi
done
grep -q 'tovisetup test signer' pem.exe.verify || fail "the signer is not named"

# With a timestamp from a throwaway timestamp server on loopback.
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.pem -days 1 -subj "/CN=tovisetup test TSA" \
  -addext extendedKeyUsage=critical,timeStamping 2>/dev/null || exit 1
echo 01 >tsaserial
printf '[tsa]\ndefault_tsa=t\n[t]\nserial=./tsaserial\ndefault_policy=1.2.3.4.1\ndigests=sha256\nsigner_digest=sha256\naccuracy=secs:1\ness_cert_id_alg=sha256\n' >tsa.cnf
python3 "$here/sign-test-tsa.py" "$work" 2>tsa.log &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null' EXIT
# shellcheck source=wait-for.sh
. "$here/wait-for.sh"
wait_for "the timestamp server's port" 60 test -s port || fail "the timestamp server did not start ($(cat tsa.log))"
cp "$exe" ts.exe
bash "$here/sign.sh" --cert sign.pem --key sign.key --timestamp "http://127.0.0.1:$(cat port)" ts.exe ||
  fail "signing with a timestamp failed"
if osslsigncode verify -CAfile ca.pem -TSA-CAfile tsa.pem -in ts.exe >ts.exe.verify 2>&1; then
  grep -q 'Timestamp Server Signature verification: ok' ts.exe.verify || fail "no verified timestamp"
else
  fail "the timestamped exe does not verify"
fi
kill "$tsa_pid" 2>/dev/null
wait "$tsa_pid" 2>/dev/null

# One byte of the signed file changed, in the middle of its code.
cp pem.exe changed.exe
size=$(stat -c %s changed.exe)
off=$((size / 2))
byte=$(od -An -tu1 -j "$off" -N1 changed.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of=changed.exe bs=1 seek="$off" conv=notrunc status=none
verify changed.exe && fail "a changed signed exe verifies"
grep -q 'MISMATCH' changed.exe.verify || fail "the changed exe fails for another reason: $(tail -3 changed.exe.verify)"

# A wrong password: signing fails and no file is left under the exe's name.
cp "$exe" wrongpass.exe
echo wrong >wrong.txt
bash "$here/sign.sh" --cert sign.pem --key sign-enc.key --pass-file wrong.txt wrongpass.exe 2>/dev/null &&
  fail "signing with a wrong password succeeded"
[ ! -e wrongpass.exe ] || fail "an unsigned exe is left after a failed signing"
[ -z "$(ls wrongpass.exe* 2>/dev/null)" ] || fail "temporary files left: $(ls wrongpass.exe*)"

((failures == 0)) && echo "signing: signed copies verify, a changed or unsigned one does not"
