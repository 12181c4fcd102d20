#!/usr/bin/env bash
# Throwaway Wine environment for the Windows tests: its own prefix, HOME and
# Xvfb display below one folder, so nothing reaches the user's own home,
# desktop or menus.
#   wine-env.sh start DIR   make a fresh prefix, start Xvfb and the wineserver
#   wine-env.sh stop DIR    end every process of it
#   wine-env.sh env DIR     print the environment (for `eval`)
# With WINE_ENV_DISPLAY set (e.g. :0), start uses that display instead of an
# Xvfb of its own, so the windows show on the user's screen.
set -euo pipefail
cmd=${1:?usage: wine-env.sh start|stop|env DIR}
dir=$(mkdir -p "${2:?DIR}" && cd "$2" && pwd)
WINE64=${TOVI_WINE64:-/usr/lib/wine/wine64}
WINESERVER=/usr/lib/wine/wineserver

wine_env() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
  export no_proxy=localhost,127.0.0.1 NO_PROXY=localhost,127.0.0.1
  export WINEPREFIX="$dir/prefix" HOME="$dir/home" WINEDEBUG=-all
  # No menu entries or desktop files on the host; no Mono/Gecko installers.
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  export XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share"
  export XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/run"
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  if [ -s "$dir/display" ]; then export DISPLAY=":$(cat "$dir/display")"; fi
}

stop() {
  wine_env
  if [ -d "$WINEPREFIX" ]; then "$WINESERVER" -k 2>/dev/null || true; fi
  if [ -s "$dir/xvfb.pid" ]; then
    kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$dir/xvfb.pid"
  fi
  rm -f "$dir/display"
}

start() {
  stop
  rm -rf "$dir/prefix" "$dir/home" "$dir/run"
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  # -displayfd picks a free display and reports it once the server is ready.
  : >"$dir/display"
  if [ -n "${WINE_ENV_DISPLAY:-}" ]; then
    echo "${WINE_ENV_DISPLAY#:}" >"$dir/display"
  else
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
    echo $! >"$dir/xvfb.pid"
    # shellcheck source=wait-for.sh
    . "$(dirname "${BASH_SOURCE[0]}")/wait-for.sh"
    wait_for "Xvfb's display" 60 test -s "$dir/display" || { echo "wine-env: Xvfb did not start" >&2; exit 1; }
  fi
  wine_env
  "$WINE64" wineboot --init >/dev/null 2>&1
  "$WINESERVER" -w
  # Windows 10, so programs whose manifest declares it see its version.
  # Chinese UI fonts fall back to WenQuanYi, which the host has.
  {
    echo 'REGEDIT4'
    echo
    echo '[HKEY_CURRENT_USER\Software\Wine]'
    echo '"Version"="win10"'
    echo
    # No window manager runs on the display: with managed windows Wine waits
    # 2 s for one at every hide and destroy.
    echo '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]'
    echo '"Managed"="N"'
    echo
    echo '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]'
    for f in 'Microsoft YaHei' 'Microsoft YaHei UI' 'SimSun' 'SimHei' 'NSimSun' 'Tahoma' 'MS Shell Dlg' 'MS Shell Dlg 2'; do
      echo "\"$f\"=\"WenQuanYi Micro Hei\""
    done
  } >"$dir/setup.reg"
  # Chinese value names need a UTF-16LE file with a BOM.
  printf '\xff\xfe' >"$dir/setup-zh.reg"
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n"微软雅黑"="WenQuanYi Micro Hei"\r\n"黑体"="WenQuanYi Micro Hei"\r\n"宋体"="WenQuanYi Micro Hei"\r\n' \
    | iconv -f UTF-8 -t UTF-16LE >>"$dir/setup-zh.reg"
  "$WINE64" regedit /S "$dir/setup.reg" >/dev/null 2>&1
  "$WINE64" regedit /S "$dir/setup-zh.reg" >/dev/null 2>&1
  "$WINESERVER" -w
  # Keep one wineserver alive for the run: each program then starts in ~0.1 s.
  "$WINESERVER" -p </dev/null >/dev/null 2>&1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  env)
    wine_env
    echo "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY"
    for v in WINEPREFIX HOME WINEDEBUG WINEDLLOVERRIDES XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME \
             XDG_RUNTIME_DIR LANG LC_ALL no_proxy NO_PROXY DISPLAY; do
      if [ -n "${!v:-}" ]; then printf 'export %s=%q\n' "$v" "${!v}"; fi
    done
    ;;
  *) echo "usage: wine-env.sh start|stop|env DIR" >&2; exit 2 ;;
esac
