# Drives the real tovisetup.exe under Wine as a person would, through
# tovi-uidriver; sourced by the end-to-end tests and the build's demo.
# The caller has the Wine environment in its shell (wine-env.sh env) and sets
#   UIDRIVER  tovi-uidriver.exe      SHOT  tovi-shot.exe
#   LOGDIR    a folder for the programs' output and the screenshots
# Every Wine run is bounded by timeout and writes to a file.

# shellcheck source=wait-for.sh
. "$(dirname "${BASH_SOURCE[0]}")/wait-for.sh"

# The lane's wine64 (wine32-env.sh's copy starts 32-bit programs emulated).
WINE64=${TOVI_WINE64:-/usr/lib/wine/wine64}
TITLE="企业浏览器安装升级"
SETUP_PID=""

# Z:-path of a host path: Wine maps / to drive Z:.
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
cdrive() { echo "$WINEPREFIX/drive_c"; }

# driver [--timeout MS] ARGS...: tovi-uidriver's output on stdout, its
# status returned. Its wait for a window (10 s unless given) is scaled for
# the lane, and the run's own bound leaves it room.
driver() {
  local out ms=10000
  if [ "${1:-}" = --timeout ]; then ms=$2; shift 2; fi
  ms=$(( ms * ${TOVI_WAIT_SCALE:-1} ))
  out=$(mktemp "$LOGDIR/driver.XXXXXX")
  timeout --kill-after=5 $(( 60 + ms / 1000 )) "$WINE64" "$UIDRIVER" --timeout "$ms" "$@" </dev/null >"$out" 2>&1
  local rc=$?
  tr -d '\r' <"$out"
  rm -f "$out"
  return $rc
}

# chinese_locale: a zh_CN.UTF-8 locale of the host's own locale data, made
# once beside the prefix (the host need not have it generated). Without it
# Wine under LANG=zh_CN cannot name non-ASCII files (the desktop shortcut
# fails to save) and falls back to an English UI.
chinese_locale() {
  local dir
  dir=$(dirname "$WINEPREFIX")/locale
  if [ ! -d "$dir/zh_CN.UTF-8" ]; then
    mkdir -p "$dir" && localedef -i zh_CN -f UTF-8 "$dir/zh_CN.UTF-8" >/dev/null 2>&1
  fi
  echo "$dir"
}

# start_setup EXE [ARGS...]: starts the installer in the background, on a
# Chinese system (Wine takes the UI language and code page from the
# locale), as its users run it.
start_setup() {
  local exe=$1 loc
  shift
  loc=$(chinese_locale)
  env LOCPATH="$loc" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 \
    timeout --kill-after=5 "${SETUP_TIMEOUT:-$(wait_bound 240)}" "$WINE64" "$exe" "$@" </dev/null >"$LOGDIR/setup.log" 2>&1 &
  SETUP_PID=$!
}

# setup_ended [SECONDS]: true once the installer's process has ended (within
# the lane's scaled bound); its exit code in SETUP_RC.
setup_running() { kill -0 "$SETUP_PID" 2>/dev/null; }
setup_ended() {
  wait_for "end of the installer" "${1:-20}" not setup_running || return 1
  wait "$SETUP_PID" 2>/dev/null
  SETUP_RC=$?
}

# stop_setup: ends a left-over installer (its own process only).
stop_setup() {
  if [ -n "$SETUP_PID" ] && kill -0 "$SETUP_PID" 2>/dev/null; then
    driver --timeout 2000 close "$TITLE" >/dev/null 2>&1
    setup_ended 5 2>/dev/null || kill "$SETUP_PID" 2>/dev/null
    wait "$SETUP_PID" 2>/dev/null
  fi
  SETUP_PID=""
}

# The main window's texts, read at their designed places:
# window_state prints "progress|percent|start|open-visible".
window_state() {
  driver --timeout 3000 layout "$TITLE" | awk -F'\t' '
    $4 == 216 && $5 == 160 { p = $8 }
    $4 == 336 && $5 == 248 { q = $8 }
    $4 == 560 && $5 == 264 { s = $8 }
    $4 == 560 && $5 == 153 { o = $3 }
    END { printf "%s|%s|%s|%s\n", p, q, s, o }'
}
# Its states so read: before Start, after an install, after one that failed.
READY="||开始安装|hidden"
DONE="企业浏览器安装完毕！||退出|visible"
NOT_FINISHED="企业浏览器安装未完成！||开始安装|hidden"

# shot NAME: a screenshot of what is on the display, as LOGDIR/NAME.png.
shot() {
  timeout --kill-after=5 "$(wait_bound 30)" "$WINE64" "$SHOT" "$(winpath "$LOGDIR/$1.png")" </dev/null >/dev/null 2>&1
}

# wait_window TITLE [SECONDS]: true once a window titled TITLE is up (the
# bound scaled for the lane by driver).
wait_window() { driver --timeout "$(( ${2:-30} * 1000 ))" find "$1" >/dev/null; }

# box_text: the texts of the installer's message box (all its lines on one),
# empty when none is up.
box_text() {
  local listing
  listing=$(driver --timeout 100 list "$TITLE" 2>/dev/null) || return 0
  [[ "$listing" == *$'Button\t1\t'* || "$listing" == *$'Button\t6\t'* ]] || return 0
  echo "$listing" | tr '\n' ' '
}

# wait_message_box TEXT-PART [SECONDS]: true once the installer shows a
# message box whose text has TEXT-PART; its whole text in BOX_TEXT.
# Bounded by the clock, not by a count of looks: under emulation each look
# takes seconds.
wait_message_box() {
  local end=$(( SECONDS + $(wait_bound "${2:-60}") ))
  while :; do
    BOX_TEXT=$(box_text)
    if [[ "$BOX_TEXT" == *"$1"* ]]; then return 0; fi
    kill -0 "$SETUP_PID" 2>/dev/null || return 1
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.25
  done
}

# answer_now ANSWER: answers a message box of the installer up now.
answer_now() { driver --timeout 1000 answer "$TITLE" "$1" >/dev/null 2>&1; }

# box_gone TEXT-PART [SECONDS]: true once no message box with TEXT-PART is
# up: the answer to it taken.
box_without() { [[ "$(box_text)" != *"$1"* ]]; }
box_gone() { wait_for "the message box '$1' to close" "${2:-20}" box_without "$1"; }

# state_is STATE: the main window in STATE (as window_state prints it); what
# it showed in LAST_STATE.
state_is() { LAST_STATE=$(window_state); [ "$LAST_STATE" = "$1" ]; }

# watch_install: waits for the end question, taking screenshots of a download
# window and of an extraction with its percentage on the way (by watchers
# that look every 10 ms). True when the question came.
watch_install() {
  local w1 w2 ok=1
  local bound
  bound=$(wait_bound 240)
  timeout $(( bound + 60 )) "$WINE64" "$SHOT" --wait-window "下载文件" "$(winpath "$LOGDIR/state-2-download.png")" \
    </dev/null >/dev/null 2>&1 &
  w1=$!
  timeout $(( bound + 60 )) "$WINE64" "$SHOT" --wait-percent "$TITLE" "$(winpath "$LOGDIR/state-3-extracting.png")" \
    </dev/null >/dev/null 2>&1 &
  w2=$!
  local end=$(( SECONDS + bound ))
  while [ "$SECONDS" -lt "$end" ]; do
    if BOX_TEXT=$(box_text) && [[ "$BOX_TEXT" == *"是否要立即启动"* ]]; then
      ok=0
      break
    fi
    kill -0 "$SETUP_PID" 2>/dev/null || break
    sleep 0.2
  done
  # A watcher whose moment never came ends with the installation.
  kill "$w1" "$w2" 2>/dev/null
  wait "$w1" "$w2" 2>/dev/null
  return $ok
}

# desktop_link: the path of the desktop shortcut 企业浏览器.lnk, if any.
desktop_link() {
  find "$HOME" "$(cdrive)/users" -name '企业浏览器.lnk' 2>/dev/null | head -n 1
}

# link_target LNK: the target path a shortcut file names.
link_target() {
  /usr/bin/python3 - "$1" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
# The target's path, as the link stores it (ANSI or UTF-16): the one
# ending in .exe, not the working folder.
found = [m.decode("latin-1") for m in re.findall(rb"[A-Za-z]:\\[ -~]+?\.exe", data, re.I)]
found += [m.decode("utf-16-le") for m in re.findall(rb"(?:[A-Za-z]\x00:\x00\\\x00(?:[ -~]\x00)+?\.\x00[eE]\x00[xX]\x00[eE]\x00)", data)]
print(found[0] if found else "")
EOF
}
