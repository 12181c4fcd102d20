#!/usr/bin/env bash
# What the 32-bit build needs to run in the tests: this machine executes no
# 32-bit x86 code, so Debian's 32-bit Wine runs under qemu-user, talking to
# the host's native wineserver.
#   qemu-user 10 from the release's backports (7.2 loses the emulated Wine's
#                 per-thread data as soon as two threads run at once)
#   $TOVI_DEPS/wine32/sysroot   Debian's i386 Wine and its libraries, unpacked,
#                 with a copy of the host's wine64 loader beside its 32-bit
#                 one (the 64-bit Wine starts 32-bit programs with the loader
#                 beside its own resolved path)
#   $TOVI_DEPS/wine32/shim.so   preload library that mends qemu's trap
#                 numbers (scripts/wine32/shim.c, rebuilt when it changes)
# plus the binfmt_misc entry that hands 32-bit ELF files to qemu (Wine execs
# its own helpers). No i386 package is installed into the system: the i386
# architecture is added only to list and download, and removed again; so is
# the backports source entry. The host's Wine folder is not touched.
# Everything present is skipped, so a later run costs nothing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
deps=${TOVI_DEPS:-/opt/tovi-deps}
cache="$deps/wine32"
sysroot="$cache/sysroot"
shim_src="$root/scripts/wine32/shim.c"
qemu=/usr/bin/qemu-i386
qemu_min=1:10

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

# Whatever this run adds to the machine's package sources goes again on every
# path out.
work=""
added_src=""
added_arch=""
drop_arch() {
  if [ -n "$added_arch" ]; then
    added_arch=""
    $sudo dpkg --remove-architecture i386
    $sudo apt-get update -qq
  fi
}
drop_src() {
  if [ -n "$added_src" ]; then
    $sudo rm -f "$added_src"
    added_src=""
    $sudo apt-get update -qq
  fi
}
cleanup() {
  drop_arch || true
  drop_src || true
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

apt_install() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# --- host packages: the emulator and a 32-bit C compiler for the shim
if ! installed gcc-multilib; then
  echo "setup: installing gcc-multilib"
  # Free Pascal's trigger rewrites its configuration when gcc changes: keep
  # the machine's own file as it was.
  keep=$(mktemp -d)
  for f in /etc/fpc-*.cfg; do [ -e "$f" ] && cp -p "$f" "$keep/"; done
  $sudo apt-get update -qq
  apt_install gcc-multilib
  for f in "$keep"/*; do [ -e "$f" ] && $sudo cp -p "$f" /etc/; done
  rm -rf "$keep"
fi

if ! installed qemu-user || ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-user)" ge "$qemu_min"; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "setup: installing qemu-user from $codename-backports"
  # The mirror this machine already uses, never a name typed here.
  mirror=""
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    mirror=$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$mirror" ] && [ -e /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [ -n "$mirror" ] || { echo "setup: no Debian mirror in the apt sources" >&2; exit 1; }
  added_src=/etc/apt/sources.list.d/tovi-backports.list
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  opts=""
  [ -e "$keyring" ] && opts="[signed-by=$keyring] "
  echo "deb $opts$mirror $codename-backports main" | $sudo tee "$added_src" >/dev/null
  $sudo apt-get update -qq
  # Its static binaries replace qemu-user-static 7.2, which it breaks.
  remove=()
  installed qemu-user-static && remove=(qemu-user-static-)
  apt_install -t "$codename-backports" qemu-user "${remove[@]}"
  drop_src
fi
[ -x "$qemu" ] || { echo "setup: $qemu missing after installing qemu-user" >&2; exit 1; }

# --- the sysroot
if [ ! -e "$sysroot/.complete" ]; then
  echo "setup: unpacking Debian's i386 Wine into $sysroot"
  work=$(mktemp -d)
  chmod 755 "$work"  # apt hands the download to its own unprivileged user
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    added_arch=1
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

# Each loader starts the other half's programs with the loader beside its
# own resolved path: wine64 beside the 32-bit wine. A copy of the host's
# wine64, not a link (a link resolves back to the host's folder, which has no
# 32-bit loader), finding the host's 64-bit Wine at the place it expects
# relative to itself. Checked every run: a Wine upgrade renews the copy.
if ! cmp -s /usr/lib/wine/wine64 "$sysroot/usr/lib/wine/wine64" || [ -L "$sysroot/usr/lib/wine/wine64" ]; then
  $sudo rm -f "$sysroot/usr/lib/wine/wine64"
  $sudo cp /usr/lib/wine/wine64 "$sysroot/usr/lib/wine/wine64"
fi
if [ "$(readlink "$sysroot/usr/lib/x86_64-linux-gnu/wine" 2>/dev/null)" != /usr/lib/x86_64-linux-gnu/wine ]; then
  $sudo mkdir -p "$sysroot/usr/lib/x86_64-linux-gnu"
  $sudo ln -sfn /usr/lib/x86_64-linux-gnu/wine "$sysroot/usr/lib/x86_64-linux-gnu/wine"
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
# With the F flag the kernel holds the interpreter file opened at
# registration: after an upgrade of qemu it would go on running the old one,
# so the entry is renewed when the file is no longer the one registered.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
qemu_id="$(stat -L -c '%d:%i:%Y' "$qemu")"
if ! grep -qsx "interpreter $qemu" "$binfmt/tovi-i386" || ! grep -qsx enabled "$binfmt/tovi-i386" \
   || [ "$(cat "$cache/binfmt.id" 2>/dev/null)" != "$qemu_id" ]; then
  # ELF, 32-bit, little-endian, executable or shared object, machine i386.
  # F: the interpreter is opened now, so it works inside any mount namespace.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  [ -e "$binfmt/tovi-i386" ] && echo -1 | $sudo tee "$binfmt/tovi-i386" >/dev/null
  echo ":tovi-i386:M::$magic:$mask:$qemu:F" | $sudo tee "$binfmt/register" >/dev/null
  echo "$qemu_id" | $sudo tee "$cache/binfmt.id" >/dev/null
fi
