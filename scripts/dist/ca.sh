#!/usr/bin/env bash
# Makes a test CA for one run and the certificates the test servers present:
#   ca.sh DIR
# DIR/ca.pem, ca.der (the CA a test prefix trusts), server.pem/.key (CN and
# SAN localhost, signed by it), and untrusted-ca.pem, untrusted.pem/.key (a
# valid-looking localhost certificate from a CA nobody trusts). Keys stay in
# DIR, readable by the owner only.
set -euo pipefail
dir=${1:?usage: ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077
rm -f ./*.pem ./*.der ./*.key ./*.csr ./*.srl ./*.ext
stamp=$(date -u +%Y%m%dT%H%M%S)-$$

cat >server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
EXT

# make_ca NAME SUBJECT, then make_server NAME CA
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout "$1.key" -out "$1.pem" \
    -subj "/O=tovi tests/CN=$2 $stamp" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_server() {
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" -subj /CN=localhost 2>/dev/null
  openssl x509 -req -sha256 -days 30 -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -extfile server.ext -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}

make_ca ca "test CA"
make_server server ca
make_ca untrusted-ca "untrusted CA"
make_server untrusted untrusted-ca
rm -f untrusted-ca.key server.ext
openssl x509 -in ca.pem -outform DER -out ca.der
chmod 644 ./*.pem ca.der
openssl verify -CAfile ca.pem server.pem >/dev/null
