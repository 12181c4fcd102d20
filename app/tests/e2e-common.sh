# shellcheck shell=bash
# Sourced by the end-to-end scripts (e2e.sh, admin_e2e.sh): their
# arguments, the Wine environment and servers, and what every case uses.
#   SCRIPT WINE_DIR DIST_DIR PUBLISH KEY SETUP UIDRIVER SHOT PACKAGES OUT [CASE...]
# After it, "$@" holds the cases asked for.
# TOVI_WINE_ENV names the lane's environment script: wine-env.sh (default),
# or wine32-env.sh for the shipped 32-bit exe under the emulated 32-bit Wine.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
wine_dir=${1:?WINE_DIR} dist=${2:?DIST_DIR} publish=${3:?PUBLISH} key=${4:?KEY}
setup_exe=${5:?SETUP} UIDRIVER=${6:?UIDRIVER} SHOT=${7:?SHOT} packages=${8:?PACKAGES} out=${9:?OUT}
shift 9
eval "$(bash "$root/scripts/${TOVI_WINE_ENV:-wine-env.sh}" env "$wine_dir")"
# shellcheck disable=SC1091
. "$dist/servers.env"
# shellcheck source=../../scripts/install-driver.sh
. "$root/scripts/install-driver.sh"
rm -rf "$out" && mkdir -p "$out"

www=$dist/www/app/tovi
base=https://localhost:$DIST_PORT/app/tovi
drive=$(cdrive)
failures=0
fail() { echo "FAIL [$case]: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
# await DESCRIPTION SECONDS COMMAND...: wait_for the event (the bound scaled
# for the lane); a timeout fails the case, naming what never came.
await() { wait_for "$@" 2>/dev/null || { fail "$WAIT_FAILED"; return 1; }; }

# state_reached WHAT STATE [SECONDS]: the main window comes to STATE (as
# window_state prints it); otherwise the case fails with the state last seen.
state_reached() {
  wait_for "$1" "${3:-20}" state_is "$2" 2>/dev/null ||
    { fail "$1: the window shows '$LAST_STATE', not '$2' (waited $(wait_bound "${3:-20}") s)"; return 1; }
}

# The browser program of an installation (the demo writes a line to
# c:\tovi\tovi-started.txt as it starts), bounded to outlive any case.
start_browser() {
  timeout --kill-after=5 "$(wait_bound 300)" "$WINE64" 'c:\tovi\tovi.exe' </dev/null >/dev/null 2>&1 &
}
# browsers_started N: N lines written by started browsers.
browsers_started() { [ "$(cat "$drive/tovi/tovi-started.txt" 2>/dev/null | wc -l)" -ge "$1" ]; }

# publish_release BROWSER_VERSION RUNTIME_VERSION [BIN_ZIP]: the server's
# releases, signed with the build's key.
publish_release() {
  rm -rf "$www" && mkdir -p "$www"
  cp "$packages/tovi.zip" "$www/tovi.zip"
  cp "${3:-$packages/bin.zip}" "$www/bin.zip"
  "$publish" publish --key "$key" --base-url "$base" --version "$1" "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null &&
    "$publish" publish --key "$key" --base-url "$base" --version "$2" "$www/bin.zip" --out "$www/tovi_bin.inf" >/dev/null
}

# forget_tree: the installer trusts only the c:\tovi it recorded; a case
# that plants an earlier install by hand (a new folder) drops that record, as
# a machine from before records were kept has none.
forget_tree() {
  timeout --kill-after=5 "$(wait_bound 60)" "$WINE64" reg delete 'HKLM\SOFTWARE\Wow6432Node\Tovi\Update' /v InstallTree /f \
    </dev/null >/dev/null 2>&1 || true
}

# fresh_case NAME: a clean c:\tovi and desktop, the installer copied into a
# Downloads-like folder of its own; a script's fresh_case_more cleans more.
fresh_case() {
  case=$1
  LOGDIR=$out/$case
  mkdir -p "$LOGDIR"
  rm -rf "$drive/tovi"
  forget_tree
  rm -f "$(desktop_link)"
  # The version floor's registry copy goes with the tree: a new machine.
  timeout --kill-after=5 60 "$WINE64" cmd /c 'reg delete HKLM\SOFTWARE\Wow6432Node\Tovi\Update\Floor /f & reg delete HKLM\SOFTWARE\Tovi\Update\Floor /f' \
    </dev/null >/dev/null 2>&1
  if declare -F fresh_case_more >/dev/null; then fresh_case_more; fi
  setup_dir=$drive/users/Public/Downloads/$case
  rm -rf "$setup_dir" && mkdir -p "$setup_dir"
  cp "$setup_exe" "$setup_dir/tovisetup.exe"
  setup=$(winpath "$setup_dir/tovisetup.exe")
  echo "== $case"
}

end_browsers() { timeout "$(wait_bound 30)" "$WINE64" taskkill /f /im tovi.exe </dev/null >/dev/null 2>&1; }

# run_cases NAME...: each case_NAME in turn; no installer or browser a case
# started outlives it.
run_cases() {
  local c
  for c in "$@"; do
    "case_$c"
    stop_setup
    end_browsers
  done
}
