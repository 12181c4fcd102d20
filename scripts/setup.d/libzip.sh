#!/usr/bin/env bash
# libzip 1.7.3 as a static library for the host, x86_64-w64-mingw32 and
# i686-w64-mingw32, built from Debian's source package and installed into a
# cache outside the repository:  $TOVI_DEPS/libzip-1.7.3/<host|triple>.
# A target whose prefix exists is skipped, so a later run costs nothing.
# Debian ships no ZIP library for mingw, only zlib (libz-mingw-w64-dev).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

version=1.7.3
debian_version=1.7.3-1
deps=${TOVI_DEPS:-/opt/tovi-deps}
cache="$deps/libzip-$version"
targets=(host x86_64-w64-mingw32 i686-w64-mingw32)

todo=()
for t in "${targets[@]}"; do
  [ -e "$cache/$t/lib/cmake/libzip/libzip-config.cmake" ] || todo+=("$t")
done
((${#todo[@]})) || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

work=$(mktemp -d)
chmod 755 "$work"  # apt hands the download to its own unprivileged user
added_src=""
cleanup() {
  rm -rf "$work"
  # The source entry is needed for this one download only: leave the
  # machine's package sources as they were.
  if [ -n "$added_src" ]; then
    $sudo rm -f "$added_src"
    $sudo apt-get update -qq || true
  fi
}
trap cleanup EXIT

# apt-get source needs a deb-src entry: the machine's own sources, as source.
if ! apt-cache showsrc "libzip=$debian_version" 2>/dev/null | grep -q '^Package: libzip'; then
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    added_src=/etc/apt/sources.list.d/tovi-src.sources
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$added_src" >/dev/null
  else
    added_src=/etc/apt/sources.list.d/tovi-src.list
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "$added_src" >/dev/null
  fi
  $sudo apt-get update -qq
fi
# One pinned package per call: a single missing file aborts the whole call.
(cd "$work" && apt-get source -qq "libzip=$debian_version" >/dev/null && mv "libzip-$version" src)

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)

for t in "${todo[@]}"; do
  echo "setup: building libzip $version for $t"
  args=("${common[@]}" -DCMAKE_INSTALL_PREFIX="$work/stage-$t")
  if [ "$t" != host ]; then
    # The project's own toolchain (posix thread model); zlib's static archive
    # by name, or FindZLIB picks libz.dll.a and the exe imports zlib1.dll.
    args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-${t%%-*}.cmake"
      -DZLIB_INCLUDE_DIR="/usr/$t/include" -DZLIB_LIBRARY="/usr/$t/lib/libz.a")
  fi
  cmake -S "$work/src" -B "$work/build-$t" "${args[@]}" >"$work/log-$t" 2>&1 &&
    cmake --build "$work/build-$t" >>"$work/log-$t" 2>&1 &&
    cmake --install "$work/build-$t" >>"$work/log-$t" 2>&1 ||
    { cat "$work/log-$t" >&2; echo "setup: libzip for $t failed" >&2; exit 1; }
  # Into place only when complete: a prefix that exists is a whole one.
  $sudo mkdir -p "$cache"
  $sudo rm -rf "$cache/$t.new"
  $sudo cp -a "$work/stage-$t" "$cache/$t.new"
  $sudo rm -rf "$cache/$t"
  $sudo mv "$cache/$t.new" "$cache/$t"
done
