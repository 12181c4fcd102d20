#!/usr/bin/env bash
# What administrators do with the real tovisetup.exe under Wine: the entry in
# Programs and Features after an install, /uninstall by hand and silent,
# killed midway, /purge, and installing from a folder (/source=) without the
# server. Same harness and arguments as e2e.sh:
#   admin_e2e.sh WINE_DIR DIST_DIR PUBLISH KEY SETUP UIDRIVER SHOT PACKAGES OUT [CASE...]
set -uo pipefail
# shellcheck source=e2e-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/e2e-common.sh"
kept_exe='c:\tovi\.tovi\tovisetup.exe'
entry='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ToviBrowser'

# What fresh_case cleans besides: the Programs and Features entry.
fresh_case_more() { reg_run delete "$entry" /reg:32 /f; }

reg_run() { timeout --kill-after=5 "$(wait_bound 60)" "$WINE64" reg "$@" </dev/null >/dev/null 2>&1; }
# temp_log: the log of the latest run that could not use c:\tovi\.tovi\logs,
# in the folder that run made in the temporary folder.
temp_log() {
  ls -td "$drive"/users/*/Temp/tovisetup-*/tovisetup.log "$drive"/users/*/AppData/Local/Temp/tovisetup-*/tovisetup.log \
    2>/dev/null | head -n 1
}
# entry_value NAME: the value's data, read from an export of the 32-bit
# view (UTF-16, so the Chinese name comes through whatever the console's
# code page); empty without. A number prints in decimal.
entry_value() {
  rm -f "$drive/entry.reg"
  reg_run export "$entry" 'c:\entry.reg' /reg:32 /y
  [ -s "$drive/entry.reg" ] || return 0
  /usr/bin/python3 - "$drive/entry.reg" "$1" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
for line in text.splitlines():
    name, _, data = line.partition("=")
    if name != '"%s"' % sys.argv[2]:
        continue
    if data.startswith("dword:"):
        print(int(data[6:], 16))
    else:
        print(data[1:-1].replace('\\\\', '\\').replace('\\"', '"'))
PY
}
entry_present() { [ -n "$(entry_value DisplayName)" ]; }

# run_setup EXE ARGS...: runs the installer to its end; its exit code in RC.
run_setup() {
  local loc
  loc=$(chinese_locale)
  env LOCPATH="$loc" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 \
    timeout --kill-after=5 "${SETUP_TIMEOUT:-$(wait_bound 180)}" "$WINE64" "$@" </dev/null >>"$LOGDIR/setup.log" 2>&1
  RC=$?
}

# install_by_hand: Start, then No at the end question.
install_by_hand() {
  publish_release 1.0.3 2.0.1 || fail "publish"
  start_setup "$setup" "$@"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  if wait_message_box "是否要立即启动" 120; then
    driver answer "$TITLE" no >/dev/null
  else
    fail "the end question (last box: $BOX_TEXT)"
  fi
  state_reached "Done" "$DONE"
  stop_setup
  check "installed" test -s "$drive/tovi/tovi.exe" -a -s "$drive/tovi/bin/libcef.dll"
}

# Nothing of the browser or the installer is left; the user's own file is.
# With "logs": a run of the installer by hand came after the removal, and
# its log is in the default place.
check_removed() {
  local left logs=${1:-}
  left=$(cd "$drive/tovi" 2>/dev/null && find . -type f ${logs:+! -path './.tovi/logs/*'} | LC_ALL=C sort | tr '\n' ' ')
  check "only the user's file left in c:\\tovi ($left)" test "$left" = "./user-data/prefs.txt "
  check "the user's file unchanged" test "$(cat "$drive/tovi/user-data/prefs.txt" 2>/dev/null)" = "mine"
  if [ -n "$logs" ]; then
    check "nothing in c:\\tovi\\.tovi but the logs" test "$(ls -A "$drive/tovi/.tovi" 2>/dev/null | tr '\n' ' ')" = "logs "
  else
    check "no c:\\tovi\\.tovi folder" test ! -e "$drive/tovi/.tovi"
  fi
  check "no shortcut" test -z "$(desktop_link)"
  if entry_present; then fail "no entry in Programs and Features"; fi
}

case_entry_and_uninstall() {
  fresh_case entry-and-uninstall
  install_by_hand
  local size
  size=$(( $(awk -F'\t' '$1 == "file" { s += $2 } END { print s }' "$drive/tovi/.tovi/installed") ))
  check "DisplayName ($(entry_value DisplayName))" test "$(entry_value DisplayName)" = "企业浏览器"
  check "DisplayVersion is the browser's ($(entry_value DisplayVersion))" test "$(entry_value DisplayVersion)" = 1.0.3
  check "UninstallString ($(entry_value UninstallString))" test "$(entry_value UninstallString)" = "\"$kept_exe\" /uninstall"
  check "InstallLocation" test "$(entry_value InstallLocation)" = 'c:\tovi\'
  check "EstimatedSize in KiB ($(entry_value EstimatedSize), $size bytes)" \
    test "$(( $(entry_value EstimatedSize) ))" -eq $(( (size + 1023) / 1024 ))
  check "the kept installer is this one" cmp -s "$drive/tovi/.tovi/tovisetup.exe" "$setup_exe"
  # A lost entry comes back at the next start.
  reg_run delete "$entry" /reg:32 /f
  run_setup "$setup" /uninstall /purge /source=x /silent
  check "a wrong command line: exit 2 ($RC)" test "$RC" -eq 2
  check "the entry written again at a start" entry_present

  mkdir -p "$drive/tovi/user-data" && echo mine >"$drive/tovi/user-data/prefs.txt"
  # By hand from the entry's command: asked first; No changes nothing.
  start_setup "$kept_exe" /uninstall
  check "the question" wait_message_box "确定要卸载企业浏览器吗" 60
  shot question
  driver answer "$TITLE" no >/dev/null
  check "No: ends" setup_ended 30
  check "No: still installed" test -s "$drive/tovi/tovi.exe"
  # Yes, with the browser running: it is ended, everything goes.
  start_browser
  local browser=$!
  await "the browser started" 30 browsers_started 1
  rm -f "$drive/tovi/tovi-started.txt"
  start_setup "$kept_exe" /uninstall
  check "the question again" wait_message_box "确定要卸载企业浏览器吗" 60
  driver answer "$TITLE" yes >/dev/null
  check "the end message" wait_message_box "企业浏览器已卸载" 120
  shot uninstalled
  driver answer "$TITLE" ok >/dev/null
  check "ends" setup_ended 30
  await "the running browser's end" 30 not kill -0 "$browser"
  wait "$browser" 2>/dev/null
  check_removed
  # Nothing installed: exit 1, nothing asked.
  run_setup "$setup" /uninstall /silent
  check "uninstall again: exit 1 ($RC)" test "$RC" -eq 1
  local ulog
  ulog=$(temp_log)
  check "the uninstall's log in the temporary folder, its outcome last (${ulog:-none})" \
    bash -c 'tail -n 1 "$1" | grep -q "exit code 1"' _ "$ulog"
}

# Killed while it moves the files and right at its commit point, then the
# installer started by hand: the browser whole with its entry, or gone with
# its entry; never half.
case_uninstall_killed() {
  local where step n
  for where in moving committed; do
    fresh_case "uninstall-killed-$where"
    install_by_hand
    mkdir -p "$drive/tovi/user-data" && echo mine >"$drive/tovi/user-data/prefs.txt"
    (cd "$drive/tovi" && find . -type f ! -path './.tovi/*' -print0 | LC_ALL=C sort -z | xargs -0r sha256sum) \
      >"$LOGDIR/before.manifest"
    n=$(grep -c '^file' "$drive/tovi/.tovi/installed")
    # Steps: the journal, one per move (each file, then the record), the commit point.
    case $where in moving) step=$(( n / 2 + 1 )) ;; committed) step=$(( 1 + n + 1 + 1 )) ;; esac
    TOVI_TEST_HALT_AT=$step run_setup "$kept_exe" /uninstall /silent
    check "$where: killed at step $step ($RC)" test "$RC" -eq 137 -o "$RC" -ge 128
    start_setup "$setup"
    check "$where: window up" wait_window "$TITLE" 60
    stop_setup
    check "$where: no journal or staging left" test ! -e "$drive/tovi/.tovi/journal" -a ! -e "$drive/tovi/.tovi/aside"
    if [ $where = moving ]; then
      (cd "$drive/tovi" && find . -type f ! -path './.tovi/*' -print0 | LC_ALL=C sort -z | xargs -0r sha256sum) \
        >"$LOGDIR/after.manifest"
      check "$where: the browser whole again" cmp -s "$LOGDIR/before.manifest" "$LOGDIR/after.manifest"
      check "$where: the entry kept" entry_present
      check "$where: the shortcut kept" test -n "$(desktop_link)"
      run_setup "$kept_exe" /uninstall /silent
      check "$where: uninstalled when run again ($RC)" test "$RC" -eq 0
      check "$where: the log says so" bash -c 'tail -n 1 "$1" | grep -q "outcome: uninstalled, exit code 0"' _ \
        "$(temp_log)"
      check_removed
    else
      check_removed logs
    fi
  done
}

case_purge() {
  fresh_case purge
  install_by_hand
  mkdir -p "$drive/tovi/user-data" && echo mine >"$drive/tovi/user-data/prefs.txt"
  run_setup "$kept_exe" /uninstall /purge /silent
  check "exit 0 ($RC)" test "$RC" -eq 0
  check "c:\\tovi gone ($(find "$drive/tovi" 2>/dev/null | head -5 | tr '\n' ' '))" test ! -e "$drive/tovi"
  check "no shortcut" test -z "$(desktop_link)"
}

# The release copied from the server into a folder, the server emptied:
# installed from the folder alone; then a tampered package there is refused.
case_source_folder() {
  fresh_case source-folder
  publish_release 1.0.3 2.0.1 || fail "publish"
  local share=$drive/share/tovi
  rm -rf "$share" && mkdir -p "$share" && cp "$www"/* "$share/"
  rm -rf "$www" && mkdir -p "$www"
  local before
  before=$(wc -l <"$dist/nginx/logs/access.log" 2>/dev/null || echo 0)
  start_setup "$setup" '/source=c:\share\tovi'
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  if wait_message_box "是否要立即启动" 120; then driver answer "$TITLE" no >/dev/null; else
    fail "installed from the folder (last box: $BOX_TEXT)"; fi
  state_reached "Done" "$DONE"
  stop_setup
  check "the browser from the folder" cmp -s "$drive/tovi/tovi.exe" <(unzip -p "$packages/tovi.zip" tovi.exe)
  check "the runtime from the folder" test "$(cat "$drive/tovi/bin/version.txt" 2>/dev/null)" = 2.0.1
  check "the server not asked for the release" \
    test -z "$(tail -n +$((before + 1)) "$dist/nginx/logs/access.log" 2>/dev/null | grep '/app/tovi/')"
  check "the entry's version from the folder's release" test "$(entry_value DisplayVersion)" = 1.0.3

  # Tampered in the folder: refused as from the server (the skip question, then not finished).
  printf 'X' | dd of="$share/tovi.zip" bs=1 seek=1000 conv=notrunc 2>/dev/null
  cp "$drive/tovi/tovi.exe" "$LOGDIR/installed-tovi.exe"
  start_setup "$setup" '/source=c:\share\tovi'
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  if wait_message_box "是否跳过此文件" 120; then driver answer "$TITLE" yes >/dev/null; else
    fail "the tampered package's question (last box: $BOX_TEXT)"; fi
  if wait_message_box "企业浏览器安装未完成" 120; then shot tampered; driver answer "$TITLE" ok >/dev/null; else
    fail "not finished (last box: $BOX_TEXT)"; fi
  stop_setup
  check "the installed browser intact" cmp -s "$drive/tovi/tovi.exe" "$LOGDIR/installed-tovi.exe"
  rm -rf "$drive/share"
}



# A .tovi left by someone else (a second hard link to its record: whoever
# holds the other name writes it) with a journal that would move a file:
# moved aside whole before anything reads it; the judgement is the run's
# first step in its log, before recovery, Programs and Features or the
# uninstall.
case_planted_state() {
  fresh_case planted-state
  rm -f "$(temp_log)"
  rm -rf "$drive/outside-state" && mkdir -p "$drive/tovi/.tovi" "$drive/outside-state"
  printf 'tovi-journal 1\nput user-data/prefs.txt .tovi/aside/prefs.txt\n' >"$drive/tovi/.tovi/journal"
  printf 'package\tbrowser\t1.0.3\t\nfile\t5\t%s\tuser-data/prefs.txt\n' "$(printf 'mine\n' | sha256sum | cut -c1-64)" \
    >"$drive/outside-state/installed"
  ln "$drive/outside-state/installed" "$drive/tovi/.tovi/installed"
  mkdir -p "$drive/tovi/user-data" && echo mine >"$drive/tovi/user-data/prefs.txt"
  run_setup "$setup" /uninstall /silent
  check "nothing to uninstall: the planted record not read ($RC)" test "$RC" -eq 1
  check "the user's file untouched" test "$(cat "$drive/tovi/user-data/prefs.txt" 2>/dev/null)" = mine
  local aside
  aside=$(ls -d "$drive"/tovi/quarantine-*/.tovi 2>/dev/null | head -n 1)
  check "the state folder moved aside whole (${aside:-none})" test -s "$aside/journal" -a -s "$aside/installed"
  check "no journal in the state folder" test ! -e "$drive/tovi/.tovi/journal"
  local log judged first
  log=$(temp_log)
  judged=$(grep -n 'install folder judged' "$log" 2>/dev/null | head -n 1 | cut -d: -f1)
  first=$(grep -n -E 'recovery|Programs and Features|Uninstall|Nothing to uninstall' "$log" 2>/dev/null | head -n 1 | cut -d: -f1)
  check "the judgement logged first (line ${judged:-none}, next step at line ${first:-none})" \
    test -n "$judged" -a -n "$first" -a "${judged:-0}" -lt "${first:-0}"
  check "the log names where the state went" grep -q 'its state moved aside to c:\\tovi\\quarantine-' "$log"
  rm -rf "$drive/outside-state"
}

# c:\tovi a link (a Unix link stands in for a junction: Windows programs under
# Wine walk through it) to a folder of somebody's: /purge deletes nothing.
case_purge_link() {
  fresh_case purge-link
  rm -rf "$drive/tovi" "$drive/outside-purge" && mkdir -p "$drive/outside-purge/sub"
  echo keep >"$drive/outside-purge/sub/file.txt"
  echo keep >"$drive/outside-purge/tovi.exe"
  ln -s "$drive/outside-purge" "$drive/tovi"
  run_setup "$setup" /uninstall /purge /silent
  check "refused ($RC)" test "$RC" -ne 0
  check "nothing outside deleted" test "$(cat "$drive/outside-purge/sub/file.txt" 2>/dev/null)" = keep -a \
    "$(cat "$drive/outside-purge/tovi.exe" 2>/dev/null)" = keep
  check "nothing made outside ($(ls -A "$drive/outside-purge" | tr '\n' ' '))" \
    test "$(ls -A "$drive/outside-purge" | tr '\n' ' ')" = "sub tovi.exe "
  check "the link left as it was" test -L "$drive/tovi"
  rm -f "$drive/tovi"
  rm -rf "$drive/outside-purge"
}

# Started by hand from Downloads, renamed there while its window waits and
# another program put at its name (anything the user runs may do that): the
# installation goes on, and Programs and Features never gets that program
# as the kept copy it starts elevated.
case_kept_copy_replaced() {
  fresh_case kept-copy-replaced
  publish_release 1.0.3 2.0.1 || fail "publish"
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  mv "$setup_dir/tovisetup.exe" "$setup_dir/renamed.exe"
  cp "$UIDRIVER" "$setup_dir/tovisetup.exe"
  driver click "$TITLE" "开始安装" >/dev/null
  if wait_message_box "是否要立即启动" 120; then driver answer "$TITLE" no >/dev/null; else
    fail "installed (last box: $BOX_TEXT)"; fi
  sleep 0.5
  stop_setup
  check "installed" test -s "$drive/tovi/tovi.exe"
  check "the program put there is not kept" test ! -e "$drive/tovi/.tovi/tovisetup.exe"
  check "the log says why" grep -q "is not the running program" "$drive/tovi/.tovi/logs/tovisetup.log"
}

# The install's shortcut removed where the install made it, though the
# account that uninstalls has another desktop (as SYSTEM or another
# administrator would); a place the record names off every desktop is left.
case_shortcut_elsewhere() {
  fresh_case shortcut-elsewhere
  install_by_hand
  local made
  made=$(desktop_link)
  check "a shortcut made ($made)" test -n "$made"
  check "its place recorded" grep -q '\\Desktop\\企业浏览器.lnk$' "$drive/tovi/.tovi/shortcuts"
  mkdir -p "$drive/decoy" && cp "$made" "$drive/decoy/企业浏览器.lnk"
  printf 'C:\\decoy\\企业浏览器.lnk\n' >>"$drive/tovi/.tovi/shortcuts"
  local folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
  mkdir -p "$drive/otherdesk"
  reg_run add "$folders" /v Desktop /t REG_EXPAND_SZ /d 'C:\otherdesk' /f
  run_setup "$kept_exe" /uninstall /silent
  reg_run add "$folders" /v Desktop /t REG_EXPAND_SZ /d '%USERPROFILE%\Desktop' /f
  check "uninstalled ($RC)" test "$RC" -eq 0
  check "the shortcut removed where it was made" test ! -e "$made"
  check "a place off every desktop left alone" test -e "$drive/decoy/企业浏览器.lnk"
  rm -rf "$drive/decoy" "$drive/otherdesk"
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(entry_and_uninstall uninstall_killed purge source_folder planted_state purge_link kept_copy_replaced shortcut_elsewhere)
run_cases "${cases[@]}"
rm -rf "$drive/tovi"
reg_run delete "$entry" /reg:32 /f
echo "screenshots: $out"
[ $failures -eq 0 ] && echo "all administrators' cases as expected" || echo "$failures checks failed" >&2
exit $(( failures > 0 ))
