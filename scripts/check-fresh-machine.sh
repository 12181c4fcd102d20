#!/usr/bin/env bash
# Proves the README's commands on a machine that has nothing but a minimal
# Debian 12: a minbase bookworm chroot gets a copy of HEAD and runs the
# set-up, then builds every configuration. Not part of the test suite (it
# downloads a few hundred MB and takes ~10 min); run it after changing the
# set-up's package list.
#   bash scripts/check-fresh-machine.sh [ROOT]   (default /var/tmp/tovi-fresh;
#   TOVI_REV=<commit> checks an older commit instead of HEAD;
#   TOVI_FRESH_TESTS=1 also runs the whole test suite there)
# Run again, the chroot is reused: only what the set-up still misses is
# installed. Remove ROOT for a clean start.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=${1:-/var/tmp/tovi-fresh}
[ "$(id -u)" -eq 0 ] || { echo "check-fresh-machine: run as root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null

# The mirror this machine already uses, never a name typed here.
mirror=$(sed -n 's/^URIs: //p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list)

if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi

cleanup() {
  for m in dev/pts dev proc sys; do umount -l "$root/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
# A check that was killed leaves its mounts; they would fail the ones below.
cleanup
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# debootstrap writes no /etc/hosts; every installed Debian has one, and
# Wine's resolver (unlike curl's) finds localhost only there.
if [ ! -s "$root/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
fi

rm -rf "$root/src"
mkdir -p "$root/src"
git archive "${TOVI_REV:-HEAD}" | tar -x -C "$root/src"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  bash -c 'set -e; cd /src
    bash scripts/setup.sh
    for p in native win64 win32; do
      cmake --preset $p >/dev/null && cmake --build --preset $p >/dev/null && echo "fresh: $p builds"
    done
    if ls /etc/apt/sources.list.d/ | grep -q "^tovi-"; then
      echo "fresh: the set-up left a source entry behind: $(ls /etc/apt/sources.list.d/)" >&2; exit 1
    fi
    if [ -n "${1:-}" ]; then bash scripts/test.sh; fi' bash "${TOVI_FRESH_TESTS:-}"
echo "check-fresh-machine: the set-up and every build passed on minimal Debian 12"
