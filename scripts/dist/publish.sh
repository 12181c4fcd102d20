#!/usr/bin/env bash
# Publishes packages into a folder the test servers serve:
#   publish.sh TOVI_PUBLISH DEST [tovi-publish options...] -- PACKAGE...
# Copies each PACKAGE into DEST and writes the signed information file there
# (--out NAME, relative to DEST; default: the first package's name with .inf).
# A PACKAGE of the form random:NAME:SIZE is made in DEST: SIZE random bytes.
set -euo pipefail
publish=${1:?TOVI_PUBLISH}
dest=${2:?DEST}
shift 2
opts=() out=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  if [ "$1" = "--out" ]; then out=${2:?--out NAME}; shift 2; continue; fi
  opts+=("$1")
  shift
done
[ "${1:-}" = "--" ] || { echo "publish.sh: no -- before the packages" >&2; exit 2; }
shift
[ $# -gt 0 ] || { echo "publish.sh: no package" >&2; exit 2; }
mkdir -p "$dest"
packages=()
for p in "$@"; do
  if [[ "$p" == random:*:* ]]; then
    name=${p#random:}; size=${name##*:}; name=${name%:*}
    head -c "$size" /dev/urandom >"$dest/$name.tmp" && mv "$dest/$name.tmp" "$dest/$name"
  else
    name=$(basename "$p")
    cp "$p" "$dest/$name.tmp" && mv "$dest/$name.tmp" "$dest/$name"
  fi
  packages+=("$dest/$name")
done
[ -n "$out" ] || out="$(basename "${packages[0]%.*}").inf"
[[ "$out" == /* ]] || out="$dest/$out"
"$publish" publish "${opts[@]}" "${packages[@]}" --out "$out"
