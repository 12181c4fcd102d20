#!/usr/bin/env bash
# Signs a Windows exe in place with osslsigncode (Authenticode, SHA-256).
#   sign.sh --cert CERT [--key KEY] [--pass-file FILE] [--timestamp URL] EXE
# CERT is a PEM/DER certificate chain with KEY, or a PKCS#12 file
# (.p12/.pfx) holding both. The signed file replaces EXE only when signing
# succeeded; otherwise EXE is removed, so no unsigned build passes for a
# signed one.
set -euo pipefail
cert="" key="" pass="" ts=""
while (($# > 1)); do
  case "$1" in
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --pass-file) pass=$2; shift 2 ;;
    --timestamp) ts=$2; shift 2 ;;
    *) break ;;
  esac
done
exe=${1:?usage: sign.sh --cert CERT [--key KEY] [--pass-file FILE] [--timestamp URL] EXE}
[ -n "$cert" ] || { echo "sign.sh: no certificate given" >&2; exit 2; }

args=(sign -h sha256 -n "企业浏览器安装升级")
case "$cert" in
  *.p12|*.pfx|*.P12|*.PFX) args+=(-pkcs12 "$cert") ;;
  *) [ -n "$key" ] || { echo "sign.sh: --key is needed with $cert" >&2; exit 2; }
     args+=(-certs "$cert" -key "$key") ;;
esac
# The password from a file: never on a command line or in a log.
[ -z "$pass" ] || args+=(-readpass "$pass")
[ -z "$ts" ] || args+=(-ts "$ts")

tmp="$exe.signing"
rm -f "$tmp"
if ! osslsigncode "${args[@]}" -in "$exe" -out "$tmp" >"$tmp.log" 2>&1; then
  cat "$tmp.log" >&2
  rm -f "$tmp" "$tmp.log" "$exe"
  echo "sign.sh: signing $exe failed; the unsigned file is removed" >&2
  exit 1
fi
rm -f "$tmp.log"
chmod --reference="$exe" "$tmp"
mv -f "$tmp" "$exe"
