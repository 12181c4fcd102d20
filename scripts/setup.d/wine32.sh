#!/usr/bin/env bash
# What the 32-bit build needs to run in the tests: this machine executes no
# 32-bit x86 code, so Debian's 32-bit Wine runs under qemu-user, talking to
# the host's native wineserver.
#   $TOVI_DEPS/wine32/sysroot   Debian's i386 Wine and its libraries, unpacked
#   $TOVI_DEPS/wine32/shim.so   preload library that mends two qemu faults
#                               (scripts/wine32/shim.c, rebuilt when it changes)
# plus the binfmt_misc entry that hands 32-bit ELF files to qemu (Wine execs
# its own helpers). No i386 package is installed into the system: the i386
# architecture is added only to list and download, and removed again.
# Everything present is skipped, so a later run costs nothing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
deps=${TOVI_DEPS:-/opt/tovi-deps}
cache="$deps/wine32"
sysroot="$cache/sysroot"
shim_src="$root/scripts/wine32/shim.c"
qemu=/usr/bin/qemu-i386-static

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- host packages: the emulator and a 32-bit C compiler for the shim
missing=()
for p in qemu-user-static gcc-multilib; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  # Free Pascal's trigger rewrites its configuration when gcc changes: keep
  # the machine's own file as it was.
  keep=$(mktemp -d)
  for f in /etc/fpc-*.cfg; do [ -e "$f" ] && cp -p "$f" "$keep/"; done
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  for f in "$keep"/*; do [ -e "$f" ] && $sudo cp -p "$f" /etc/; done
  rm -rf "$keep"
fi

# --- the sysroot
if [ ! -e "$sysroot/.complete" ]; then
  echo "setup: unpacking Debian's i386 Wine into $sysroot"
  work=$(mktemp -d)
  chmod 755 "$work"  # apt hands the download to its own unprivileged user
  added=""
  drop_arch() {
    if [ -n "$added" ]; then
      added=""
      $sudo dpkg --remove-architecture i386
      $sudo apt-get update -qq
    fi
  }
  trap 'drop_arch || true; rm -rf "$work"' EXIT
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    added=1
  fi
  $sudo apt-get update -qq
  # The i386 half of what installing wine32 would bring, at the versions that
  # match the host's Wine (multi-arch packages must agree), and FreeType for
  # windows with text.
  apt-get install -s --no-install-recommends wine32:i386 libfreetype6:i386 2>/dev/null \
    | sed -n 's/^Inst \([^ ]*:i386\) .*/\1/p' >"$work/list"
  [ -s "$work/list" ] || { echo "setup: no i386 Wine packages listed" >&2; exit 1; }
  mkdir "$work/debs"
  chmod 777 "$work/debs"
  (cd "$work/debs" && xargs -a ../list apt-get download -qq >/dev/null)
  drop_arch
  $sudo rm -rf "$sysroot.new"
  $sudo mkdir -p "$sysroot.new"
  for deb in "$work"/debs/*.deb; do $sudo dpkg-deb -x "$deb" "$sysroot.new"; done
  # Debian ships the i386 zlib1.dll in the amd64 libwine package only.
  $sudo cp /usr/lib/x86_64-linux-gnu/wine/i386-windows/zlib1.dll \
    "$sysroot.new/usr/lib/i386-linux-gnu/wine/i386-windows/"
  $sudo touch "$sysroot.new/.complete"
  $sudo rm -rf "$sysroot"
  $sudo mv "$sysroot.new" "$sysroot"
fi

# The 32-bit Wine starts 64-bit helpers (wineboot, services) with the loader
# beside its own, named wine64: the host's native one.
if [ "$(readlink "$sysroot/usr/lib/wine/wine64" 2>/dev/null)" != /usr/lib/wine/wine64 ]; then
  $sudo ln -sfn /usr/lib/wine/wine64 "$sysroot/usr/lib/wine/wine64"
fi

# --- the preload shim, from the project's source
want=$(sha256sum "$shim_src" | cut -c1-64)
if [ "$(cat "$cache/shim.sha256" 2>/dev/null)" != "$want" ] || [ ! -e "$cache/shim.so" ]; then
  echo "setup: building the wine32 preload shim"
  tmp=$(mktemp)
  gcc -m32 -O2 -Wall -Wextra -Werror -shared -fPIC -o "$tmp" "$shim_src" -ldl
  $sudo install -m 755 "$tmp" "$cache/shim.so"
  rm -f "$tmp"
  echo "$want" | $sudo tee "$cache/shim.sha256" >/dev/null
fi

# --- 32-bit ELF files run through qemu (kernel state: checked every time)
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if ! grep -qs "^interpreter $qemu" "$binfmt"/qemu-i386 "$binfmt"/tovi-i386 2>/dev/null \
   || ! grep -qsx enabled "$binfmt"/qemu-i386 "$binfmt"/tovi-i386 2>/dev/null; then
  # ELF, 32-bit, little-endian, executable or shared object, machine i386.
  # F: the interpreter is opened now, so it works inside any mount namespace.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  [ -e "$binfmt/tovi-i386" ] && echo -1 | $sudo tee "$binfmt/tovi-i386" >/dev/null
  echo ":tovi-i386:M::$magic:$mask:$qemu:F" | $sudo tee "$binfmt/register" >/dev/null
fi
