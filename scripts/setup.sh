#!/usr/bin/env bash
# Idempotent set-up of a Debian 12 machine for building and testing tovisetup.
# Installs only what is missing; safe to run again.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

packages=(
  # native build and unit tests
  cmake ninja-build g++ googletest zlib1g-dev pkg-config ccache
  # Windows cross toolchains (posix thread model: std::thread) and zlib for them
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  gcc-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 libz-mingw-w64-dev
  # running the x86_64 build: Wine, a virtual display, fonts with Chinese glyphs
  wine64 wine xvfb fonts-wqy-microhei
  # the locale data the end-to-end installs make zh_CN.UTF-8 from, privately
  locales
  # archives for the tests; the peers and timers of the extraction benchmark
  zip unzip libarchive-tools p7zip-full hyperfine time
  # the information-file parser's fuzzing script (libFuzzer)
  clang
  # the distribution server, its test CA and the publish tool (OpenSSL)
  nginx-light openssl libssl-dev python3 curl
  # code signing of the shipped exe and its test
  osslsigncode
  # the fleet report's HTML checked in a headless browser
  chromium
  # apt-get source, for libraries built from Debian's sources
  dpkg-dev
  # the ADMX and ADML templates checked well-formed
  libxml2-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Further steps that build third-party libraries from Debian sources into a cache.
for step in "$here"/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
