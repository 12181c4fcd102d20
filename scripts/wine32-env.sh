#!/usr/bin/env bash
# The throwaway Wine environment of scripts/wine-env.sh, made ready for the
# 32-bit build: a 64-bit prefix whose syswow64 holds Debian's 32-bit Wine, as
# on 64-bit Windows. The 32-bit loader runs under qemu-i386 (this machine
# runs no 32-bit x86 code) from the sysroot of scripts/setup.d/wine32.sh and
# shares the host's native wineserver; 64-bit helpers (wineboot, services)
# stay native.
#   wine32-env.sh start DIR | stop DIR | env DIR   (as wine-env.sh)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?usage: wine32-env.sh start|stop|env DIR}
dir=${2:?DIR}
deps=${TOVI_DEPS:-/opt/tovi-deps}
sysroot="$deps/wine32/sysroot"

wine32_env() {
  # The 64-bit Wine starts 32-bit programs with the loader beside its own
  # resolved path, whatever WINELOADER says: the set-up's copy of the host's
  # wine64 in the sysroot has the 32-bit one beside it. The i386 DLLs are
  # below WINEDLLPATH.
  export TOVI_WINE64="$sysroot/usr/lib/wine/wine64"
  export WINELOADER="$TOVI_WINE64"
  export WINEDLLPATH="$sysroot/usr/lib/i386-linux-gnu/wine"
  export WINESERVER=/usr/lib/wine/wineserver64
  export WINELOADERNOEXEC=1
  export QEMU_LD_PREFIX="$sysroot"
  # FreeType preloaded: Wine's own late dlopen of it fails under qemu.
  export QEMU_SET_ENV="LD_PRELOAD=$deps/wine32/shim.so:/usr/lib/i386-linux-gnu/libfreetype.so.6"
}

case "$cmd" in
  start)
    if [ ! -e "$sysroot/.complete" ] || [ ! -e "$deps/wine32/shim.so" ] || [ ! -x "$sysroot/usr/lib/wine/wine64" ] \
       || [ -L "$sysroot/usr/lib/wine/wine64" ]; then
      echo "wine32-env: $sysroot missing: run scripts/setup.sh" >&2
      exit 1
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/tovi-i386 ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
      echo "wine32-env: 32-bit ELF files are not handed to qemu: run scripts/setup.sh" >&2
      exit 1
    fi
    wine32_env
    bash "$here/wine-env.sh" start "$dir"
    # Without the 32-bit loader beside wine64 the prefix is made 64-bit only,
    # and every 32-bit program would die loading kernel32.dll.
    if [ ! -e "$dir/prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
      echo "wine32-env: the prefix has no 32-bit half (syswow64 empty): run scripts/setup.sh" >&2
      bash "$here/wine-env.sh" stop "$dir"
      exit 1
    fi
    ;;
  stop)
    wine32_env
    exec bash "$here/wine-env.sh" stop "$dir"
    ;;
  env)
    bash "$here/wine-env.sh" env "$dir"
    wine32_env
    for v in TOVI_WINE64 WINELOADER WINEDLLPATH WINESERVER WINELOADERNOEXEC QEMU_LD_PREFIX QEMU_SET_ENV; do
      printf 'export %s=%q\n' "$v" "${!v}"
    done
    # A crash ends the program at once, with no debugger waiting for the timeout.
    echo 'export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"'
    # Emulation: every harness's wait bound ten times over (scripts/wait-for.sh).
    echo 'export TOVI_WAIT_SCALE=10'
    # The program's own loader: the 32-bit one.
    printf 'export TOVI_WINE32_LOADER=%q\n' "$sysroot/usr/lib/wine/wine"
    ;;
  *) echo "usage: wine32-env.sh start|stop|env DIR" >&2; exit 2 ;;
esac
