#!/usr/bin/env bash
# Sets up the machine, builds the shipped 32-bit installer and the 64-bit
# build, and runs a real demo install: a demo release (the demo browser as
# tovi.exe, a runtime with a libcef.dll stand-in) is published with
# tovi-publish, served over HTTPS by nginx on loopback, and the 64-bit
# tovisetup.exe installs it in a Wine prefix kept in build/demo/. With
# DISPLAY set the installer shows on that screen, without it on an Xvfb of its
# own. Screenshots of each state go beside the prefix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
bash scripts/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target tovisetup
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target tovisetup tovi-uidriver tovi-shot tovi-trustca tovi_demo_packages tovi_publish_host

b=$root/build/win64
host=$(sed -n 's/^TOVI_DIST_HOST:[A-Z]*=//p' "$b/CMakeCache.txt")
key=$(sed -n 's/^TOVI_DIST_KEY:[A-Z]*=//p' "$b/CMakeCache.txt")
port=${host##*:}
demo=$root/build/demo
wine_dir=$demo/wine
dist=$demo/dist
shots=$demo/screenshots
[[ "$host" == localhost:* && -n "$key" ]] || {
  echo "build.sh: the demo needs the build's own test server (TOVI_DIST_HOST localhost:PORT and its key)" >&2
  exit 1
}

cleanup() {
  [ -n "${SETUP_PID:-}" ] && stop_setup 2>/dev/null
  bash scripts/dist/serve.sh stop "$dist" 2>/dev/null || true
  bash scripts/wine-env.sh stop "$wine_dir" 2>/dev/null || true
}
trap cleanup EXIT

echo "== demo release"
www=$dist/www/app/tovi
rm -rf "$dist/www" "$shots" && mkdir -p "$www" "$shots"
cp "$b/app/tests/packages-demo/tovi.zip" "$b/app/tests/packages-demo/bin.zip" "$www/"
"$b/host/tovi-publish" publish --key "$key" --base-url "https://$host/app/tovi" --version 1.0.3 "$www/tovi.zip" --out "$www/tovi.inf"
# The runtime at a modem's pace (the server's /slow/ holds the same files),
# so that the download window's screenshot shows a transfer under way.
"$b/host/tovi-publish" publish --key "$key" --base-url "https://$host/slow/app/tovi" --version 2.0.1 "$www/bin.zip" --out "$www/tovi_bin.inf"

echo "== Wine prefix $wine_dir/prefix"
WINE_ENV_DISPLAY=${DISPLAY:-} bash scripts/wine-env.sh start "$wine_dir"
bash scripts/dist/ca.sh "$dist/tls" >/dev/null
bash scripts/wine-run.sh "$wine_dir" "$b/tools/tovi-trustca.exe" "Z:$(echo "$dist/tls/ca.der" | tr / '\\')" >/dev/null
bash scripts/dist/serve.sh start "$dist" "$port"
echo "serving https://$host/app/tovi/ from $www"

eval "$(bash scripts/wine-env.sh env "$wine_dir")"
UIDRIVER=$b/tools/tovi-uidriver.exe SHOT=$b/app/tests/tovi-shot.exe LOGDIR=$shots
. scripts/install-driver.sh
drive=$(cdrive)
setup_dir=$drive/users/Public/Downloads
mkdir -p "$setup_dir"
cp "$b/app/tovisetup.exe" "$setup_dir/tovisetup.exe"

echo "== install"
start_setup "$(winpath "$setup_dir/tovisetup.exe")"
wait_window "$TITLE" 60 || { echo "build.sh: the installer's window did not come" >&2; exit 1; }
wait_for "the window at Ready" 20 state_is "$READY" || echo "build.sh: the window shows '$LAST_STATE'" >&2
shot state-1-ready
driver click "$TITLE" "开始安装" >/dev/null
# Taken again a few seconds into the runtime's download, over the one of
# the window's first moment.
(wait_window "下载文件" 120 && sleep 3 && shot state-2-download) &
shot_under_way=$!
watch_install || { echo "build.sh: the installation did not finish (see $shots)" >&2; shot failed; exit 1; }
wait "$shot_under_way" 2>/dev/null
shot state-4-question
driver answer "$TITLE" no >/dev/null
wait_for "the window at Done" 20 state_is "$DONE" || echo "build.sh: the window shows '$LAST_STATE'" >&2
shot state-5-done
driver click "$TITLE" "退出" >/dev/null
setup_ended 20 || stop_setup
# The installer's own log of the run beside the screenshots, in place of
# Wine's console output (empty: WINEDEBUG=-all).
cp "$drive/tovi/.tovi/logs/tovisetup.log" "$shots/tovisetup.log" 2>/dev/null
[ -s "$shots/setup.log" ] || rm -f "$shots/setup.log"

echo
echo "Installed in c:\\tovi ($drive/tovi):"
(cd "$drive/tovi" && find . -type f -printf '  %P  %s bytes\n' | sort)
lnk=$(desktop_link)
echo "Desktop shortcut: ${lnk:-none} -> $( [ -n "$lnk" ] && link_target "$lnk")"
left=$(ls -A "$setup_dir" | grep -v '^tovisetup.exe$' || true)
echo "Installer's folder $setup_dir: ${left:-no package left}"
echo "Screenshots: $(cd "$shots" && ls ./*.png | tr '\n' ' ')in $shots"
echo "The installer's log of this run: $shots/tovisetup.log"
echo
echo "tovisetup.exe (32-bit, shipped): $root/build/win32/app/tovisetup.exe"
echo "tovisetup.exe (64-bit):          $root/build/win64/app/tovisetup.exe"
