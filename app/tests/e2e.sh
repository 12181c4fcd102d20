#!/usr/bin/env bash
# End-to-end installs: the real tovisetup.exe under Wine, on the test
# display, against the loopback nginx over HTTPS, driven by tovi-uidriver as
# a person would. Each case checks the window's state and texts, c:\tovi
# and c:\tovi\bin, the shortcut and the installer's folder, and leaves
# screenshots in OUT.
#   e2e.sh WINE_DIR DIST_DIR PUBLISH KEY SETUP UIDRIVER SHOT PACKAGES OUT [CASE...]
set -uo pipefail
# shellcheck source=e2e-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/e2e-common.sh"
# gated_base: the case's packages from the fault server (through nginx: the
# installer takes them only from its server), their bodies held
# until open_gate: the user (or another program) acts during the download
# however slow the machine.
gated_base() { echo "https://localhost:$DIST_PORT/gate/$case/app/tovi"; }
open_gate() {
  curl -fsS --cacert "$dist/tls/ca.pem" "https://localhost:$FAULT_PORT/_control/open/$case" >/dev/null ||
    fail "the download's gate not opened"
}

# big_package OUT FILE: the demo browser package with FILE stored in it.
big_package() {
  cp "$packages/tovi.zip" "$1" &&
    /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1], "a").write(sys.argv[2], "big.bin")' "$1" "$2"
}

# gated_browser_release: the release with a browser package whose download
# is held until open_gate; big.bin in it tells it from the demo's, and makes
# it more than trickles through a held gate.
gated_browser_release() {
  head -c 16000000 /dev/urandom >"$LOGDIR/big.bin"
  big_package "$LOGDIR/big-tovi.zip" "$LOGDIR/big.bin" || fail "big package"
  rm -f "$LOGDIR/big.bin"
  publish_release 1.0.3 2.0.1
  mv "$LOGDIR/big-tovi.zip" "$www/tovi.zip"
  "$publish" publish --key "$key" --base-url "$(gated_base)" --version 1.0.3 "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null
}

requests() { awk -v p="GET /app/tovi/$1 " 'index($0, p) { n++ } END { print n + 0 }' "$dist/nginx/logs/access.log" 2>/dev/null || echo 0; }
# The run's last four requests: each information file once, then the
# runtime's package before the browser's.
fetch_order() {
  # This release's requests only: other tests share the server.
  grep -F 'GET /app/tovi/' "$dist/nginx/logs/access.log" | grep -vF 'GET /app/tovi/report?' | tail -n 4 |
    awk '{ for (i = 1; i < NF; i++) if ($i ~ /GET$/) { sub(/.*\//, "", $(i + 1)); printf "%s ", $(i + 1) } }'
}
checks_then_runtime_first() { [ "$(fetch_order)" = "tovi.inf tovi_bin.inf bin.zip tovi.zip " ]; }
mark_requests() { bin_before=$(requests bin.zip); tovi_before=$(requests tovi.zip); }
fetched() { echo "bin.zip:$(( $(requests bin.zip) - bin_before )) tovi.zip:$(( $(requests tovi.zip) - tovi_before ))"; }

# The installed result: files, shortcut, nothing left behind.
check_installed() {
  check "tovi.exe installed" test -s "$drive/tovi/tovi.exe"
  check "browser files installed" test -s "$drive/tovi/locales/zh-CN.txt"
  check "runtime installed" test -s "$drive/tovi/bin/libcef.dll"
  local lnk
  lnk=$(desktop_link)
  check "desktop shortcut" test -n "$lnk"
  [ -z "$lnk" ] || check "shortcut target is c:\\tovi\\tovi.exe ($(link_target "$lnk"))" \
    bash -c '[[ "${1,,}" == "c:\\tovi\\tovi.exe" ]]' _ "$(link_target "$lnk")"
  check "no package left in the installer's folder ($(ls -A "$setup_dir" | tr '\n' ' '))" \
    test "$(ls -A "$setup_dir")" = "tovisetup.exe"
  check "no package left in c:\\tovi\\download" test ! -e "$drive/tovi/download/tovi.zip" -a ! -e "$drive/tovi/download/bin.zip"
}

# answer_final ANSWER: answers the end question; true once its box is gone.
answer_final() {
  wait_message_box "是否要立即启动" 120 || fail "the end question (last box: $BOX_TEXT; window: $(window_state))"
  driver answer "$TITLE" "$1" >/dev/null
  box_gone "是否要立即启动"
}

case_by_hand_runtime_missing() {
  fresh_case by-hand-runtime-missing
  # The demo's 80 MB runtime: long enough to see its download and extraction.
  publish_release 1.0.3 2.0.1 "$packages-demo/bin.zip" || fail "publish"
  mark_requests
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  state_reached "Ready" "$READY"
  shot state-1-ready
  driver click "$TITLE" "开始安装" >/dev/null || fail "click Start"
  check "install to the end question" watch_install
  shot state-4-question
  driver answer "$TITLE" no >/dev/null
  state_reached "Done" "$DONE"
  shot state-5-done
  check "both packages fetched once ($(fetched))" test "$(fetched)" = "bin.zip:1 tovi.zip:1"
  # Both files checked first, once each; the runtime's package before the browser's.
  check "both checked, then the runtime, then the browser ($(fetch_order))" checks_then_runtime_first
  check_installed
  check "runtime of the server ($(cat "$drive/tovi/bin/version.txt" 2>/dev/null))" \
    test "$(cat "$drive/tovi/bin/version.txt" 2>/dev/null)" = 2.0.1
  check "No: the browser not started" test ! -e "$drive/tovi/tovi-started.txt"
  # 运行企业浏览器 asks again; No starts nothing, Yes starts the browser.
  driver click "$TITLE" "运行企业浏览器" >/dev/null
  check "the question again" wait_message_box "是否要立即启动" 20
  driver answer "$TITLE" no >/dev/null
  check "the question closed by No" box_gone "是否要立即启动"
  check "No: still not started" test ! -e "$drive/tovi/tovi-started.txt"
  driver click "$TITLE" "运行企业浏览器" >/dev/null
  check "the question once more" wait_message_box "是否要立即启动" 20
  driver answer "$TITLE" yes >/dev/null
  await "browser started by Yes" 30 browsers_started 1
  # One line: No, given twice before, started none (late) either.
  check "only Yes started a browser ($(wc -l <"$drive/tovi/tovi-started.txt") lines)" \
    test "$(wc -l <"$drive/tovi/tovi-started.txt")" -eq 1
  driver click "$TITLE" "退出" >/dev/null
  check "退出 ends the program" setup_ended 20
  check "exit code 0 after Done (${SETUP_RC:-})" test "${SETUP_RC:-}" = 0
  stop_setup
}

case_runtime_present() {
  fresh_case runtime-present
  publish_release 1.0.3 2.0.1 || fail "publish"
  mkdir -p "$drive/tovi/bin" && echo "installed runtime" >"$drive/tovi/bin/libcef.dll"
  mark_requests
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  answer_final no
  state_reached "Done" "$DONE"
  check "only tovi.zip fetched ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:1"
  check "the runtime left alone" test "$(cat "$drive/tovi/bin/libcef.dll")" = "installed runtime"
  check "no runtime extracted" test ! -e "$drive/tovi/bin/version.txt"
  check "tovi.exe installed" test -s "$drive/tovi/tovi.exe"
  stop_setup
}

# start_browsers N: N copies of the installed browser program running, each
# having written its line; the case fails when they do not all start.
start_browsers() {
  browsers=()
  for _ in $(seq "$1"); do
    start_browser
    browsers+=($!)
  done
  wait_for "$1 browser(s) started" 30 browsers_started "$1" 2>/dev/null ||
    fail "$WAIT_FAILED ($(cat "$drive/tovi/tovi-started.txt" 2>/dev/null | wc -l) lines in c:\\tovi\\tovi-started.txt)"
}
browsers_alive() {
  local p
  for p in "${browsers[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
# browsers_ended: true once every browser start_browsers started has ended.
browsers_ended() {
  wait_for "the browsers' end" 30 not browsers_alive || return 1
  # Reaped; their exit codes are the installer's to choose (the tree guard
  # ends them with 1).
  wait "${browsers[@]}" 2>/dev/null
  return 0
}

case_auto_two_browsers_running() {
  fresh_case auto-two-browsers-running
  publish_release 1.0.3 2.0.1 || fail "publish"
  # An earlier installation whose browser is running twice.
  mkdir -p "$drive/tovi/bin"
  /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$packages/tovi.zip" "$drive/tovi"
  /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$packages/bin.zip" "$drive/tovi/bin"
  start_browsers 2
  mark_requests
  # The browser names the release the server offers: nothing newer, nothing
  # fetched, nothing ended, the window closes by itself.
  start_setup "$setup" /tovi=1.0.3 /bin=2.0.1
  check "nothing newer: the program ends" setup_ended 120
  check "exit code 1 when nothing is newer (${SETUP_RC:-})" test "${SETUP_RC:-}" = 1
  check "nothing fetched ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:0"
  check "both browsers still running" test "$(for p in "${browsers[@]}"; do kill -0 "$p" 2>/dev/null && echo x; done | wc -l)" = 2
  stop_setup
  # An older browser: both copies ended at the commit, without a question.
  start_setup "$setup" /tovi=1.0.2 /bin=2.0.1
  check "both browsers ended" browsers_ended
  answer_final no
  state_reached "installed by itself" "$DONE"
  check "only tovi.zip fetched, same runtime version ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:1"
  stop_setup
}

case_auto_older_runtime_replaced() {
  fresh_case auto-older-runtime-replaced
  publish_release 1.0.3 2.0.1 || fail "publish"
  mkdir -p "$drive/tovi/bin" && echo "old runtime" >"$drive/tovi/bin/libcef.dll"
  mark_requests
  start_setup "$setup" /tovi=1.0.3 /bin=2.0.0
  answer_final no
  state_reached "Done" "$DONE"
  check "both fetched ($(fetched))" test "$(fetched)" = "bin.zip:1 tovi.zip:1"
  check "the runtime replaced" test "$(cat "$drive/tovi/bin/version.txt" 2>/dev/null)" = 2.0.1
  check "libcef.dll replaced" test "$(head -c 11 "$drive/tovi/bin/libcef.dll")" != "old runtime"
  check_installed
  stop_setup
}

case_download_cancelled() {
  fresh_case download-cancelled
  # The browser package held until the download is cancelled.
  gated_browser_release
  mkdir -p "$drive/tovi/bin" && echo "installed runtime" >"$drive/tovi/bin/libcef.dll"
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  check "download window" wait_window "下载文件" 60
  shot downloading
  driver click "下载文件" "取消" >/dev/null || fail "Cancel"
  # The confirmation of the download window.
  await "the cancel's confirmation answered" 20 answer_now yes
  state_reached "not finished" "$NOT_FINISHED"
  open_gate
  shot cancelled
  check "nothing extracted" test ! -e "$drive/tovi/tovi.exe"
  check "no package left" test ! -e "$drive/tovi/download/tovi.zip"
  # Start runs it again, to the end.
  publish_release 1.0.3 2.0.1
  driver click "$TITLE" "开始安装" >/dev/null
  answer_final no
  state_reached "Done after the second Start" "$DONE"
  check "tovi.exe installed" test -s "$drive/tovi/tovi.exe"
  stop_setup
}

# failure_case NAME EXPECTED-TEXT EXIT [QUESTION ANSWER]: Start (answering
# the agent's QUESTION when given), the message with the step, the window
# back to Start, the earlier installation untouched; the window closed then,
# the program exits with EXIT.
failure_case() {
  local name=$1 expect=$2 exit=$3
  shift 3
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  if [ -n "${1:-}" ]; then
    if wait_message_box "$1" 60; then
      shot "question-${name// /-}"
      driver answer "$TITLE" "$2" >/dev/null
    else
      fail "$name: no question '$1' (last box: $BOX_TEXT)"
    fi
  fi
  if wait_message_box "$expect" 120; then
    shot "message-${name// /-}"
    driver answer "$TITLE" ok >/dev/null
  else
    fail "$name: no message with '$expect' (last box: $BOX_TEXT)"
  fi
  state_reached "$name: not finished" "$NOT_FINISHED"
  check "$name: the earlier browser intact" cmp -s "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  check "$name: the earlier runtime intact" cmp -s "$drive/tovi/bin/libcef.dll" "$LOGDIR/earlier-libcef.dll"
  SETUP_RC=
  stop_setup
  check "$name: exit code $exit when closed then (${SETUP_RC:-})" test "${SETUP_RC:-}" = "$exit"
}

# earlier_installation: one that must keep working through a failure.
earlier_installation() {
  mkdir -p "$drive/tovi/bin"
  printf 'earlier browser' >"$drive/tovi/tovi.exe"
  printf 'earlier runtime' >"$drive/tovi/bin/libcef.dll"
  cp "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  cp "$drive/tovi/bin/libcef.dll" "$LOGDIR/earlier-libcef.dll"
}

# bad_signature: the information file signed with another key, refused.
bad_signature() {
  publish_release 1.0.3 2.0.1
  "$publish" keygen "$LOGDIR/otherkey" >/dev/null
  "$publish" publish --key "$LOGDIR/otherkey/key.pem" --base-url "$base" --version 1.0.3 "$www/tovi.zip" \
    --out "$www/tovi.inf" >/dev/null 2>&1 || fail "publish with another key"
  failure_case "bad signature" "下载企业浏览器" 4
}

case_information_file_refused() {
  fresh_case information-file-refused
  earlier_installation
  bad_signature
}

# A copy of the browser's information file older than the release installed,
# served again (a replay): refused, the installed release kept.
case_replayed_release() {
  fresh_case replayed-release
  publish_release 1.0.3 2.0.1 || fail "publish"
  cp "$www/tovi.inf" "$LOGDIR/replayed.inf"
  sleep 1.1  # a later publication time, to the second
  publish_release 1.0.3 2.0.1 || fail "publish again"
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  answer_final no
  state_reached "Done" "$DONE"
  stop_setup
  local published
  published=$(sed -n 's/^published: //p' "$www/tovi.inf")
  check "the record keeps the publication time installed" \
    grep -qxP "package\tbrowser\t1\.0\.3\t\t$published" "$drive/tovi/.tovi/installed"
  cp "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  cp "$drive/tovi/bin/libcef.dll" "$LOGDIR/earlier-libcef.dll"
  cp "$LOGDIR/replayed.inf" "$www/tovi.inf"
  failure_case "replayed release" "before the one already accepted" 10
}

case_failures() {
  fresh_case failures
  earlier_installation

  # The information file missing.
  rm -rf "$www" && mkdir -p "$www"
  failure_case "information file missing" "下载企业浏览器" 4

  bad_signature

  # A package that is not the one the information file describes.
  publish_release 1.0.3 2.0.1
  printf 'X' | dd of="$www/tovi.zip" bs=1 seek=1000 conv=notrunc 2>/dev/null
  # The agent asks whether to skip the package; Yes goes on without it.
  failure_case "wrong hash" "正在进行企业浏览器主文件安装" 5 "是否跳过此文件" yes

  # A damaged package, properly published: the extraction refuses it.
  head -c 5000 /dev/urandom >"$LOGDIR/damaged.zip"
  cp "$packages/bin.zip" "$www/bin.zip"
  cp "$LOGDIR/damaged.zip" "$www/tovi.zip"
  "$publish" publish --key "$key" --base-url "$base" --version 1.0.3 "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null
  failure_case "damaged package" "正在进行企业浏览器主文件安装" 5
}

case_changed_after_download() {
  fresh_case changed-after-download
  # The runtime's package, downloaded, waits for the browser's download,
  # held until another program has tried to change it.
  gated_browser_release
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  await "the runtime's package downloaded" 60 test -e "$drive/tovi/download/bin.zip"
  timeout "$(wait_bound 30)" "$WINE64" cmd /c 'echo changed>c:\tovi\download\bin.zip' </dev/null >"$LOGDIR/attack.log" 2>&1
  timeout "$(wait_bound 30)" "$WINE64" cmd /c 'del /f /a c:\tovi\download\bin.zip' </dev/null >>"$LOGDIR/attack.log" 2>&1
  open_gate
  answer_final no
  state_reached "Done" "$DONE"
  check "the verified runtime installed, not the change" test "$(cat "$drive/tovi/bin/version.txt" 2>/dev/null)" = 2.0.1
  check "libcef.dll from the package" test "$(stat -c %s "$drive/tovi/bin/libcef.dll")" -gt 1000
  stop_setup
}

# earlier_install: the demo release installed as an earlier installation
# would have left it, its tovi.exe kept for comparison.
earlier_install() {
  mkdir -p "$drive/tovi/bin"
  /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$packages/tovi.zip" "$drive/tovi"
  /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$packages/bin.zip" "$drive/tovi/bin"
  cp "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
}

# The user starts the browser again while the installer, started by hand,
# downloads: before anything is written it names the browser and asks.
case_by_hand_browser_started_during_download() {
  fresh_case by-hand-browser-started-during-download
  earlier_install
  gated_browser_release
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  check "download window" wait_window "下载文件" 60
  start_browsers 1
  open_gate
  if wait_message_box "以下程序正在运行" 120; then
    shot question-running
    check "the question names the browser ($BOX_TEXT)" bash -c '[[ "$1" == *"tovi.exe（进程 "* ]]' _ "$BOX_TEXT"
    driver answer "$TITLE" no >/dev/null
  else
    fail "no question naming the running browser (last box: $BOX_TEXT; window: $(window_state))"
  fi
  # No: the install ends, nothing in c:\tovi changed, the browser runs on.
  state_reached "not finished" "$NOT_FINISHED"
  check "the earlier browser untouched" cmp -s "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  check "nothing extracted" test ! -e "$drive/tovi/big.bin"
  check "the browser still runs" kill -0 "${browsers[0]}"
  check "no package left in c:\\tovi\\download" test ! -e "$drive/tovi/download/tovi.zip"
  # Start again; Yes ends it, waits for it and installs.
  driver click "$TITLE" "开始安装" >/dev/null
  if wait_message_box "以下程序正在运行" 120; then
    driver answer "$TITLE" yes >/dev/null
  else
    fail "no question the second time (last box: $BOX_TEXT)"
  fi
  check "Yes: the browser ended" browsers_ended
  answer_final no
  state_reached "Done" "$DONE"
  check "the new package installed" test -s "$drive/tovi/big.bin"
  stop_setup
}

# Started by the browser, which the user starts again during the download:
# it is ended and waited for before anything is written, without a question.
case_auto_browser_started_during_download() {
  fresh_case auto-browser-started-during-download
  earlier_install
  gated_browser_release
  start_setup "$setup" /tovi=1.0.2 /bin=2.0.1
  check "download window" wait_window "下载文件" 60
  start_browsers 1
  check "browser running during the download" kill -0 "${browsers[0]}"
  open_gate
  answer_final no
  check "no other question (last box: $BOX_TEXT)" bash -c '[[ "$1" != *"以下程序正在运行"* ]]' _ "$BOX_TEXT"
  check "the browser ended" browsers_ended
  state_reached "Done" "$DONE"
  check "the new package installed" test -s "$drive/tovi/big.bin"
  stop_setup
}

# tree_manifest DIR: every file below DIR with its SHA-256, but the
# installer's own state (.tovi) and its package folder.
tree_manifest() {
  (cd "$1" && find . -type f ! -path './.tovi/*' ! -path './download/*' -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}
unpack_to() { /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$1" "$2"; }
files_in() { /usr/bin/python3 -c 'import zipfile,sys; print(sum(not i.is_dir() for i in zipfile.ZipFile(sys.argv[1]).infolist()))' "$1"; }
no_leftovers() {
  [ ! -e "$drive/tovi/.tovi/stage" ] && [ ! -e "$drive/tovi/.tovi/aside" ] && [ ! -e "$drive/tovi/.tovi/journal" ] &&
    [ -z "$(find "$drive/tovi" -name '*.tovi-part')" ]
}

# An upgrade (runtime and browser both newer, started by the browser) killed
# while it stages and while it commits; then tovisetup.exe started by hand
# finds the old release whole or the new one complete, nothing left over,
# and its window at Ready; the upgrade run again installs the new release.
case_upgrade_killed() {
  fresh_case upgrade-killed
  publish_release 1.0.3 2.0.1 || fail "publish"
  # The new release as it must look, and the old one: the same files with
  # other contents, and a file of the user's that both keep.
  local new=$LOGDIR/new-tree
  rm -rf "$new" && mkdir -p "$new/bin"
  unpack_to "$packages/tovi.zip" "$new" && unpack_to "$packages/bin.zip" "$new/bin"
  echo "user's" >"$new/settings.ini"
  tree_manifest "$new" >"$LOGDIR/new.manifest"
  local files=$(( $(files_in "$packages/tovi.zip") + $(files_in "$packages/bin.zip") ))
  # Steps: one per package and per file staged, the journal, the moves (two
  # per file here, as every file is replaced, and the record's), the commit
  # point. Killed before it the old release must be back; after it the new.
  local step where expect
  for where in staging commit committed; do
    case $where in
      staging) step=3 expect=old ;;
      commit) step=$((files + 2 + 1 + 3)) expect=old ;;
      committed) step=$((files + 2 + 1 + 2 * files + 1 + 1)) expect=new ;;
    esac
    rm -rf "$drive/tovi" && mkdir -p "$drive/tovi" && forget_tree
    cp -r "$new/." "$drive/tovi/"
    find "$drive/tovi" -type f ! -name settings.ini -exec sh -c 'printf "old %s" "$1" >"$1"' _ {} \;
    tree_manifest "$drive/tovi" >"$LOGDIR/old.manifest"
    TOVI_TEST_HALT_AT=$step start_setup "$setup" /tovi=1.0.0 /bin=2.0.0
    check "$where: killed at step $step" setup_ended 120
    start_setup "$setup"
    check "$where: window up" wait_window "$TITLE" 60
    # A window started by hand puts the folder in order once it is painted.
    check "$where: the recovery in the run's log" wait_logged "$drive/tovi/.tovi/logs/tovisetup.log" "recovery: " 30
    state_reached "$where: Ready after the kill" "$READY"
    tree_manifest "$drive/tovi" >"$LOGDIR/after-$where.manifest"
    check "$where: exactly the $expect release (see $LOGDIR/after-$where.manifest)" \
      cmp -s "$LOGDIR/after-$where.manifest" "$LOGDIR/$expect.manifest"
    check "$where: no staging, journal or partial file left" no_leftovers
    SETUP_RC=
    stop_setup
    check "$where: closed at Ready: exit code 8, cancelled (${SETUP_RC:-})" test "${SETUP_RC:-}" = 8
    # The browser's next upgrade then installs the new release in full; once
    # the new release is in, its record says so and there is nothing newer.
    start_setup "$setup" /tovi=1.0.0 /bin=2.0.0
    if [ $expect = new ]; then
      check "$where: nothing newer when run again" setup_ended 120
      check "$where: exit code 1 (${SETUP_RC:-})" test "${SETUP_RC:-}" = 1
    else
      answer_final no
      state_reached "$where: Done when run again" "$DONE"
    fi
    tree_manifest "$drive/tovi" >"$LOGDIR/done-$where.manifest"
    check "$where: then exactly the new release" cmp -s "$LOGDIR/done-$where.manifest" "$LOGDIR/new.manifest"
    check "$where: the record lists it" grep -q "bin/libcef.dll" "$drive/tovi/.tovi/installed"
    stop_setup
  done
}

# Packages and a partial download left in c:\tovi\download by an earlier
# run are not installed: the folder is emptied when an install starts and
# when it ends.
case_stale_packages() {
  fresh_case stale-packages
  publish_release 1.0.3 2.0.1 || fail "publish"
  mkdir -p "$drive/tovi/download"
  local stale=$LOGDIR/stale && rm -rf "$stale" && mkdir -p "$stale"
  echo "stale browser" >"$stale/tovi.exe" && (cd "$stale" && zip -q "$drive/tovi/download/tovi.zip" tovi.exe)
  echo "stale runtime" >"$stale/libcef.dll" && (cd "$stale" && zip -q "$drive/tovi/download/bin.zip" libcef.dll)
  echo "half" >"$drive/tovi/download/1f3a09c2.tovi-part"
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  answer_final no
  state_reached "Done" "$DONE"
  check "the published browser, not the stale one" test "$(cat "$drive/tovi/tovi.exe")" != "stale browser"
  check "the published runtime, not the stale one" test "$(cat "$drive/tovi/bin/version.txt" 2>/dev/null)" = 2.0.1
  check "c:\\tovi\\download emptied ($(ls -A "$drive/tovi/download" 2>/dev/null | tr '\n' ' '))" \
    test -z "$(ls -A "$drive/tovi/download" 2>/dev/null)"
  check "no staging, journal or partial file left" no_leftovers
  stop_setup
}

# --- Unattended runs (/silent): no window, an exit code, the run's log ---

# start_watch / end_watch: tovi-uidriver watches the installer's top-level
# windows while it runs; end_watch is true when none was ever visible.
start_watch() {
  : >"$LOGDIR/watch.txt"
  timeout --kill-after=5 "$(wait_bound 300)" "$WINE64" "$UIDRIVER" --timeout "$(wait_bound 280)000" watch tovisetup.exe \
    </dev/null >"$LOGDIR/watch.txt" 2>&1 &
  WATCHER=$!
  await "the watch under way" 60 grep -q watching "$LOGDIR/watch.txt"
}
end_watch() { wait "$WATCHER"; }

# silent_run EXPECTED-EXIT ARGS...: runs the installer with ARGS, watched;
# no window of it may ever be visible.
silent_run() {
  local expect=$1 rc
  shift
  start_watch
  start_setup "$setup" "$@"
  wait "$SETUP_PID"
  rc=$?
  SETUP_PID=""
  end_watch
  local watched=$?
  check "no window of the installer visible ($(tr '\r\n' '  ' <"$LOGDIR/watch.txt"))" test $watched -eq 0
  check "exit code $rc, expected $expect" test "$rc" -eq "$expect"
}

# logged FILE TEXT: the run's log FILE has a line with TEXT.
logged() { grep -qF -- "$2" "$1"; }
wait_logged() { wait_for "'$2' in $1" "$3" logged "$1" "$2" 2>/dev/null; }  # FILE TEXT SECONDS
default_log() { echo "$drive/tovi/.tovi/logs/tovisetup${1:+.$1}.log"; }

# reports: the report requests in the test server's access log.
reports() { grep -F 'GET /app/tovi/report?' "$dist/nginx/logs/access.log" 2>/dev/null; }
export -f reports
export dist
# status_value NAME: a value of the run's status (32-bit view), by reg query.
status_value() {
  timeout --kill-after=5 60 "$WINE64" reg query 'HKLM\SOFTWARE\Wow6432Node\Tovi\Update\Status' /v "$1" </dev/null 2>/dev/null |
    tr -d '\r' | awk -v n="$1" '$1 == n { print $3 }'
}
# check_run_record BROWSER RUNTIME OUTCOME EXITCODE STEP: the last run's
# Application-log entry (as Wine traces it) and its status in the registry.
check_run_record() {
  check "event: the browser's version" grep -q 'eventlog:ReportEventW L"'"$1"'"' "$LOGDIR/setup.log"
  check "event: the exit code" grep -q 'eventlog:ReportEventW L"'"$((${4#0x}))"' ('"$3"')"' "$LOGDIR/setup.log"
  check "event: the step" grep -q 'eventlog:ReportEventW L"'"$5"'"' "$LOGDIR/setup.log"
  check "event: the log's path" grep -q 'eventlog:ReportEventW L".*tovisetup.log"' "$LOGDIR/setup.log"
  check "event source registered" bash -c 'timeout 60 "$1" reg query "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ToviSetup" /v EventMessageFile </dev/null 2>/dev/null | grep -qi "tovisetup.exe"' _ "$WINE64"
  check "status: browser $(status_value BrowserVersion)" test "$(status_value BrowserVersion)" = "$1"
  check "status: runtime $(status_value RuntimeVersion)" test "$(status_value RuntimeVersion)" = "$2"
  check "status: outcome $(status_value LastOutcome)" test "$(status_value LastOutcome)" = "$3"
  check "status: exit code $(status_value LastExitCode)" test "$(status_value LastExitCode)" = "$4"
  check "status: step $(status_value LastStep)" test "$(status_value LastStep)" = "$5"
  check "status: installer version" test -n "$(status_value InstallerVersion)"
  check "status: last check time $(status_value LastCheckTime)" bash -c '[[ $1 =~ ^20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$ ]]' _ "$(status_value LastCheckTime)"
}

case_silent_fresh_install() {
  fresh_case silent-fresh-install
  publish_release 1.0.3 2.0.1 || fail "publish"
  mark_requests
  local reported
  reported=$(reports | wc -l)
  # Wine 8 keeps no event log: its ReportEventW traces the entry's inserts
  # on the eventlog channel, which is what is read here.
  WINEDEBUG=+eventlog silent_run 0 /silent
  local log
  log=$(default_log)
  cp "$log" "$LOGDIR/run.log" 2>/dev/null
  check_run_record 1.0.3 2.0.1 installed 0x0 done
  local checked
  checked=$(status_value LastCheckTime)
  # The run's report in the server's log: its fields, a random id, no host
  # name. Under the 32-bit lane's emulation its TLS handshake may not fit
  # in the report's 2 s: there only its end is logged.
  if [ "${TOVI_WINE_ENV:-}" = wine32-env.sh ]; then
    check "log: the report's end" logged "$log" "report: "
    reported=$(reports | wc -l)
  else
    check "report: one request with the run's fields ($(reports | tail -n 1))" \
      bash -c '[ "$(reports | tail -n +$(($1 + 1)) | grep -cE "GET /app/tovi/report\?v=1&id=[0-9a-f]{32}&b=1\.0\.3&r=2\.0\.1&i=[0-9.]+&o=installed&c=0&s=done&g=&d=[0-9]+ HTTP/1\.1\" 204 ")" = 1 ]' _ "$reported"
    check "report: no host name in it" bash -c '! reports | grep -qiF "$(hostname)"'
    check "log: the report sent" logged "$log" "report: sent, HTTP 204"
    reported=$((reported + 1))
  fi
  check_installed
  check "both packages fetched once ($(fetched))" test "$(fetched)" = "bin.zip:1 tovi.zip:1"
  check "the browser not started" test ! -e "$drive/tovi/tovi-started.txt"
  # Not LocalSystem: the shortcut is the user's, not the public desktop's.
  check "the shortcut on the user's desktop ($(desktop_link))" bash -c '[[ -n "$1" && "$1" != */users/Public/* ]]' _ "$(desktop_link)"
  check "log: the mode" logged "$log" "mode: silent"
  check "log: the request with its status" logged "$log" "GET $base/tovi.inf: HTTP 200"
  check "log: the runtime verified" logged "$log" "package $base/bin.zip: $(stat -c %s "$www/bin.zip") bytes, size and SHA-256 as signed"
  check "log: the commit" logged "$log" "committed into c:\\tovi\\"
  check "log: the shortcut" logged "$log" "desktop shortcut: c:\\tovi\\tovi.exe"
  check "log: the outcome last" bash -c 'tail -n 1 "$1" | grep -q "outcome: installed, exit code 0"' _ "$log"
  # The next run's log takes the place; this one is kept beside it.
  WINEDEBUG=+eventlog silent_run 2 /S /unknown
  check "log: the earlier run kept as tovisetup.1.log" cmp -s "$(default_log 1)" "$LOGDIR/run.log"
  check "log: the usage error" logged "$(default_log)" "outcome: usage, exit code 2"
  check_run_record 1.0.3 2.0.1 usage 0x2 start
  check "status: a run that asked no server keeps the last check's time" test "$(status_value LastCheckTime)" = "$checked"
  check "report: none from a run that asked no server" test "$(reports | wc -l)" = "$reported"
  # The policy turns the report off; the run is the same.
  timeout 60 "$WINE64" reg add 'HKLM\SOFTWARE\Policies\Tovi\Update' /v SendRunReport /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
  silent_run 1 /silent
  check "report: none when the policy says so" test "$(reports | wc -l)" = "$reported"
  check "log: the policy's word" logged "$(default_log)" "report: turned off by policy"
  check "log: the same release, nothing newer" logged "$(default_log)" "outcome: nothing to do, exit code 1"
  timeout 60 "$WINE64" reg delete 'HKLM\SOFTWARE\Policies\Tovi\Update' /f </dev/null >/dev/null 2>&1
  # The watch does see a window when there is one: without /silent the same
  # mistake is told in a message box.
  start_watch
  start_setup "$setup" /log=
  check "by hand: the usage message" wait_message_box "命令行参数无效" 60
  # Answered only once the watch has seen it (slow under emulation).
  wait_for "the watch seeing the message box" 60 grep -q "^seen" "$LOGDIR/watch.txt" 2>/dev/null ||
    fail "$WAIT_FAILED (watch: $(tr '\r\n' '  ' <"$LOGDIR/watch.txt"))"
  driver answer "$TITLE" ok >/dev/null
  wait "$SETUP_PID"
  local rc=$?
  SETUP_PID=""
  check "by hand: exit code $rc for usage" test $rc -eq 2
  end_watch
  local watched=$?
  check "the watch saw the message box ($(tr '\r\n' '  ' <"$LOGDIR/watch.txt"))" test $watched -ne 0
}

# The rollout's registry values and the policy that places a machine.
machine_key='HKLM\SOFTWARE\Wow6432Node\Tovi\Update\Machine'
machine_value() {
  timeout --kill-after=5 60 "$WINE64" reg query "$machine_key" /v "$1" </dev/null 2>/dev/null |
    tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
reg_quiet() { timeout --kill-after=5 60 "$WINE64" reg "$@" </dev/null >/dev/null 2>&1; }
# as_machine ID: this prefix plays the machine whose rollout id is ID (kept
# for the identity the program recorded, so it is taken as it is).
as_machine() { reg_quiet add "$machine_key" /v RolloutId /t REG_SZ /d "$1" /f; }
publish_browser() {  # VERSION [OPTIONS...]
  local v=$1
  shift
  "$publish" publish --key "$key" --base-url "$base" --version "$v" "$@" "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null
}

# Two machines against one server: at 50% the one inside upgrades, the one
# outside ends with 1, its browser running and nothing downloaded; a pin
# that takes a release kept in its own folder, and one that matches
# nothing; a cloned image gets an id of its own. The two ids' buckets for
# 1.0.3 (2705 and 9338) are fixed by the native rollout test.
case_silent_rollout() {
  fresh_case silent-rollout
  local inside=202122232425262728292a2b2c2d2e2f outside=808182838485868788898a8b8c8d8e8f log
  reg_quiet delete "$machine_key" /f
  publish_release 1.0.2 2.0.1 || fail "publish"
  # Kept in its own folder, and staged from the start: a first install
  # takes it all the same.
  publish_browser 1.0.2 --per-release --rollout 0% || fail "publish 1.0.2 at 0%"
  silent_run 0 /silent
  log=$(default_log)
  check "first install: taken whatever the rollout" logged "$log" "nothing installed: a first install takes the newest release"
  check "a rollout id made ($(machine_value RolloutId))" bash -c '[[ $1 =~ ^[0-9a-f]{32}$ ]]' _ "$(machine_value RolloutId)"
  check "kept for this machine's identity ($(machine_value RolloutIdFor))" test -n "$(machine_value RolloutIdFor)"

  publish_browser 1.0.3 --per-release --rollout 50% || fail "publish 1.0.3 at 50%"
  as_machine "$outside"
  start_browsers 1
  mark_requests
  silent_run 1 /silent
  log=$(default_log)
  cp "$log" "$LOGDIR/outside.log"
  check "outside: the browser still running" browsers_alive
  check "outside: nothing downloaded ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:0"
  check "outside: the log says why" logged "$log" "nothing newer for this machine: not in the rollout yet (bucket 9338, ring normal, share now 50%)"
  check "outside: 1.0.2 still installed" grep -qP '^package\tbrowser\t1\.0\.2\t' "$drive/tovi/.tovi/installed"
  as_machine "$inside"
  silent_run 0 /silent
  log=$(default_log)
  check "inside: the browser ended for the commit" browsers_ended
  check "inside: the log says why" logged "$log" "in the rollout (bucket 2705, ring normal, share now 50%)"
  check "inside: installed" logged "$log" "installed: browser 1.0.3"

  # Pins, by policy: 1.0.4 is kept in its folder while 1.0.5 is live.
  publish_browser 1.0.4 --per-release || fail "publish 1.0.4"
  publish_browser 1.0.5 --per-release || fail "publish 1.0.5"
  reg_quiet add 'HKLM\SOFTWARE\Policies\Tovi\Update' /v TargetVersionPrefix /t REG_SZ /d 1.0.4 /f
  silent_run 0 /silent
  log=$(default_log)
  cp "$log" "$LOGDIR/pinned.log"
  check "pin 1.0.4: the live release passed over" logged "$log" "pinned to 1.0.4 by policy: release 1.0.5 does not match"
  check "pin 1.0.4: taken from its folder" logged "$log" "GET $base/1.0.4/tovi.inf: HTTP 200"
  check "pin 1.0.4: installed" logged "$log" "installed: browser 1.0.4"
  reg_quiet add 'HKLM\SOFTWARE\Policies\Tovi\Update' /v TargetVersionPrefix /t REG_SZ /d 1.1 /f
  mark_requests
  silent_run 15 /silent
  check "pin 1.1: the log says so" logged "$(default_log)" "pinned to 1.1 by policy: release 1.0.5 does not match"
  check "pin 1.1: nothing downloaded ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:0"
  check "pin 1.1: 1.0.4 still installed" grep -qP '^package\tbrowser\t1\.0\.4\t' "$drive/tovi/.tovi/installed"
  reg_quiet delete 'HKLM\SOFTWARE\Policies\Tovi\Update' /f

  # Unpinned, a paused release whose share reached everyone is taken; then
  # pulled back to 1.0.4, kept in its folder, which goes in as the release.
  "$publish" rollout 100% --key "$key" "$www/tovi.inf" >/dev/null || fail "rollout 100%"
  "$publish" pause --key "$key" "$www/tovi.inf" >/dev/null || fail "pause"
  silent_run 0 /silent
  check "paused at 100%: 1.0.5 installed" logged "$(default_log)" "installed: browser 1.0.5"
  "$publish" pull-back --to 1.0.4 --key "$key" "$www/tovi.inf" >/dev/null || fail "pull-back to 1.0.4"
  silent_run 0 /silent
  check "pull-back: 1.0.4 installed" logged "$(default_log)" "installed: browser 1.0.4"
  check "pull-back: the record lists 1.0.4" grep -qP '^package\tbrowser\t1\.0\.4\t' "$drive/tovi/.tovi/installed"

  # A cloned image: the identity kept beside the id is not this machine's.
  publish_browser 1.0.6 --rollout 0% || fail "publish 1.0.6 at 0%"
  reg_quiet add "$machine_key" /v RolloutIdFor /t REG_SZ /d "the image it was cloned from" /f
  silent_run 1 /silent
  check "clone: the id made again" logged "$(default_log)" "the machine's identity changed (a cloned image?): made afresh"
  check "clone: a new id ($(machine_value RolloutId))" bash -c '[[ $1 =~ ^[0-9a-f]{32}$ && $1 != "$2" ]]' _ "$(machine_value RolloutId)" "$inside"
  reg_quiet delete "$machine_key" /f
}

case_silent_upgrade_browser_running() {
  fresh_case silent-upgrade-browser-running
  publish_release 1.0.3 2.0.1 || fail "publish"
  earlier_install
  start_browsers 2
  mark_requests
  local log=$LOGDIR/run.log
  rm -f "$log"
  silent_run 0 /S /tovi=1.0.0 /bin=2.0.1 "/log=$(winpath "$log")"
  check "both browsers ended" browsers_ended
  check "only tovi.zip fetched ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:1"
  check "log: processes ended" logged "$log" "ended process"
  check "log: the runtime kept" logged "$log" "plan: browser 1.0.0 -> 1.0.3; runtime 2.0.1 is current"
  check "log: installed" logged "$log" "installed: browser 1.0.3"
  check "log: nothing at the default place" test ! -e "$(default_log)"
  check "the browser not started again" test "$(cat "$drive/tovi/tovi-started.txt" | wc -l)" -eq 2
}

# Quiet when current, and the floor: installed, the browser running; a
# second run with nothing newer requests no package and ends nothing (1);
# an unreachable server ends nothing either (3); with the record deleted the
# registry's floor refuses a lower release (10); a browser release that
# needs a newer runtime than the server's is refused with nothing changed (4).
case_silent_quiet_when_current() {
  fresh_case silent-quiet-when-current
  publish_release 1.0.3 2.0.1 || fail "publish"
  local log=$LOGDIR/run.log
  silent_run 0 /silent
  check_installed
  start_browsers 1
  mark_requests
  rm -f "$log"
  silent_run 1 /silent "/log=$(winpath "$log")"
  check "nothing newer: no package requested ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:0"
  check "nothing newer: the browser still running" kill -0 "${browsers[0]}"
  check "log: why" logged "$log" "nothing newer for this machine"
  check "log: no process ended" bash -c '! grep -q "ended process" "$1"' _ "$log"
  check "log: the outcome" logged "$log" "outcome: nothing to do, exit code 1"

  rm -f "$log"
  export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
  silent_run 3 /silent "/log=$(winpath "$log")"
  unset http_proxy https_proxy
  check "unreachable: the browser still running" kill -0 "${browsers[0]}"
  check "unreachable: no process ended" bash -c '! grep -q "ended process" "$1"' _ "$log"

  # The record gone: the registry's copy of the floor still holds.
  cp "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  rm -f "$drive/tovi/.tovi/installed"
  "$publish" publish --key "$key" --base-url "$base" --version 1.0.2 "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null ||
    fail "publish 1.0.2"
  rm -f "$log"
  silent_run 10 /silent "/log=$(winpath "$log")"
  check "below the floor: log says so" logged "$log" "below the version floor"
  check "below the floor: the browser still running" kill -0 "${browsers[0]}"
  check "below the floor: the browser untouched" cmp -s "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"

  # A browser release that needs runtime 2.0.2 beside runtime 2.0.1.
  "$publish" publish --key "$key" --base-url "$base" --version 1.0.4 --runtime 2.0.2 "$www/tovi.zip" \
    --out "$www/tovi.inf" >/dev/null || fail "publish 1.0.4 --runtime 2.0.2"
  mark_requests
  rm -f "$log"
  silent_run 4 /silent "/log=$(winpath "$log")"
  check "pairing refused: log says why" logged "$log" "needs runtime 2.0.2 or later"
  check "pairing refused: no package requested ($(fetched))" test "$(fetched)" = "bin.zip:0 tovi.zip:0"
  check "pairing refused: the browser untouched" cmp -s "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  check "pairing refused: the browser still running" kill -0 "${browsers[0]}"
  check "pairing refused: no staging left" no_leftovers
  end_browsers
  browsers_ended
}

# silent_failure NAME EXIT TEXT [ENV...]: an unattended run that must end
# with EXIT, its log naming TEXT, the earlier installation untouched and
# nothing left in c:\tovi\download.
silent_failure() {
  local name=$1 expect=$2 text=$3 log=$LOGDIR/$1.log
  shift 3
  rm -f "$log"
  local v
  for v in "$@"; do export "${v?}"; done
  silent_run "$expect" /silent "/log=$(winpath "$log")"
  for v in "$@"; do unset "${v%%=*}"; done
  check "$name: log names it ($text)" logged "$log" "$text"
  check "$name: log ends with exit code $expect" bash -c 'tail -n 1 "$1" | tr -d "\r" | grep -q "exit code $2\$"' _ "$log" "$expect"
  check "$name: the earlier browser intact" cmp -s "$drive/tovi/tovi.exe" "$LOGDIR/earlier-tovi.exe"
  check "$name: the earlier runtime intact" cmp -s "$drive/tovi/bin/libcef.dll" "$LOGDIR/earlier-libcef.dll"
  check "$name: nothing left in c:\\tovi\\download" test -z "$(ls -A "$drive/tovi/download" 2>/dev/null)"
  check "$name: no staging left" no_leftovers
}

# A package that needs more room than the disk has: one entry whose sizes,
# as the archive states them, come to 2^50 bytes.
oversized_package() {
  /usr/bin/python3 - "$1" <<'EOF2'
import struct, sys, zlib
data = zlib.compressobj(9, zlib.DEFLATED, -15)
body = data.compress(b"\0" * 65536) + data.flush()
crc, name, huge = zlib.crc32(b"\0" * 65536), b"huge.bin", 1 << 50
def zip64(*sizes):
    return struct.pack("<HH", 1, 8 * len(sizes)) + b"".join(struct.pack("<Q", s) for s in sizes)
local_extra = zip64(huge, len(body))
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                    len(name), len(local_extra)) + name + local_extra
central_extra = zip64(huge, len(body))
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                      len(name), len(central_extra), 0, 0, 0, 0, 0) + name + central_extra
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(body), 0)
open(sys.argv[1], "wb").write(local + body + central + end)
EOF2
}

case_silent_failures() {
  fresh_case silent-failures
  earlier_installation

  # The server cannot be reached: the browser's agent goes through the
  # system's proxy, here a port where nothing listens.
  publish_release 1.0.3 2.0.1
  silent_failure unreachable 3 "the server is unreachable" http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9

  # The information file signed with another key.
  "$publish" keygen "$LOGDIR/otherkey" >/dev/null
  "$publish" publish --key "$LOGDIR/otherkey/key.pem" --base-url "$base" --version 1.0.3 "$www/tovi.zip" \
    --out "$www/tovi.inf" >/dev/null 2>&1 || fail "publish with another key"
  silent_failure refused 4 "which this program does not trust"

  # The package behind a login: nobody is there to give one.
  publish_release 1.0.3 2.0.1
  mkdir -p "$dist/www/private/app/tovi"
  cp "$www/tovi.zip" "$dist/www/private/app/tovi/tovi.zip"
  "$publish" publish --key "$key" --base-url "https://localhost:$DIST_PORT/private/app/tovi" --version 1.0.3 \
    "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null
  silent_failure login 11 "the server asks for a login"
  check "login: no password in the log" bash -c '! grep -qF -- "$1" "$2"' _ "$AUTH_PASSWORD" "$LOGDIR/login.log"
  rm -rf "$dist/www/private"

  # Not enough space for what the package holds.
  publish_release 1.0.3 2.0.1
  oversized_package "$www/tovi.zip" || fail "oversized package"
  "$publish" publish --key "$key" --base-url "$base" --version 1.0.3 "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null
  silent_failure no-space 6 "Not enough free space"
}

# Upgrades that fetch only what changed. Release N differs from the
# published N+1 in two small files (the runtime's version.txt, the browser's
# readme.txt) and a runtime file N+1 no longer has; N is installed by hand
# once and put back before each variant. Each variant must end in exactly
# N+1; the server's log tells what crossed the network.
release_n() {
  /usr/bin/python3 - "$packages" "$1" <<'PY'
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
def copy(name, change, extra=None):
    with zipfile.ZipFile(os.path.join(src, name)) as a, zipfile.ZipFile(os.path.join(out, name), "w") as b:
        for info in a.infolist():
            b.writestr(info, change.get(info.filename, a.read(info)))
        if extra:
            b.writestr(zipfile.ZipInfo("old.dat", date_time=(2021, 9, 11, 1, 11, 0)), extra, zipfile.ZIP_DEFLATED)
copy("bin.zip", {"version.txt": b"2.0.0"}, b"gone in the next release\n" * 100)
copy("tovi.zip", {"readme.txt": b"the release before\r\n"})
PY
}
log_mark() { log_at=$(wc -l <"$dist/nginx/logs/access.log"); }
log_since() { tail -n +$((log_at + 1)) "$dist/nginx/logs/access.log"; }
# package_answers NAME: the statuses and ranges the server gave this release's NAME
# since the mark (other tests share the server and fetch packages of that name).
package_answers() {
  log_since | awk -v p="app/tovi/$1 HTTP" 'index($0, p) { match($0, /" [0-9]+ /); s = substr($0, RSTART + 2, 3); r = $NF; print s " " r }'
}
package_bytes() {
  log_since | awk -v p="app/tovi/$1 HTTP" 'index($0, p) { match($0, /" [0-9]+ [0-9]+ /); split(substr($0, RSTART + 2), f, " "); n += f[2] } END { print n + 0 }'
}

case_delta_upgrade() {
  fresh_case delta-upgrade
  local n=$LOGDIR/release-n new=$LOGDIR/new-tree saved=$LOGDIR/tree-n
  release_n "$n" || { fail "making release N"; return; }
  rm -rf "$new" && mkdir -p "$new/bin"
  unpack_to "$packages/tovi.zip" "$new" && unpack_to "$packages/bin.zip" "$new/bin"
  tree_manifest "$new" >"$LOGDIR/new.manifest"
  publish_release 1.0.0 2.0.0 "$n/bin.zip" && cp "$n/tovi.zip" "$www/tovi.zip" &&
    "$publish" publish --key "$key" --base-url "$base" --version 1.0.0 "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null ||
    fail "publish N"
  start_setup "$setup"
  check "window up" wait_window "$TITLE" 60
  driver click "$TITLE" "开始安装" >/dev/null
  answer_final no
  check "release N installed" test "$(cat "$drive/tovi/bin/version.txt" 2>/dev/null)" = 2.0.0
  check "release N recorded" grep -q "bin/old.dat" "$drive/tovi/.tovi/installed"
  stop_setup
  rm -rf "$saved" && cp -a "$drive/tovi" "$saved"

  local variant bin_size tovi_size
  for variant in delta damaged norange noindex; do
    rm -rf "$drive/tovi" && cp -a "$saved" "$drive/tovi" && forget_tree
    case $variant in
      norange) publish_release 1.0.3 2.0.1 &&
                 "$publish" publish --key "$key" --base-url "https://localhost:$DIST_PORT/norange/app/tovi" --version 1.0.3 \
                   "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null &&
                 "$publish" publish --key "$key" --base-url "https://localhost:$DIST_PORT/norange/app/tovi" --version 2.0.1 \
                   "$www/bin.zip" --out "$www/tovi_bin.inf" >/dev/null ;;
      noindex) publish_release 1.0.3 2.0.1 && rm -f "$www"/*.idx ;;
      damaged) publish_release 1.0.3 2.0.1 &&
                 /usr/bin/python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,"rb").read()); b[1000]^=1; open(p,"wb").write(b)' \
                   "$drive/tovi/bin/icudtl.dat" ;;
      *) publish_release 1.0.3 2.0.1 ;;
    esac || fail "$variant: publish"
    bin_size=$(stat -c %s "$www/bin.zip") tovi_size=$(stat -c %s "$www/tovi.zip")
    # Unchanged files are kept in place, never rewritten: a time no
    # extraction gives them tells.
    local kept_before=""
    if [ "$variant" = delta ]; then
      touch -d 2001-02-03T04:05:06 "$drive/tovi/bin/icudtl.dat" "$drive/tovi/tovi.exe"
      kept_before=$(stat -c '%n %Y %i' "$drive/tovi/bin/icudtl.dat" "$drive/tovi/tovi.exe")
    fi
    log_mark
    start_setup "$setup" /tovi=1.0.0 /bin=2.0.0
    answer_final no
    state_reached "$variant: Done" "$DONE"
    tree_manifest "$drive/tovi" >"$LOGDIR/after-$variant.manifest"
    check "$variant: exactly release N+1 (see $LOGDIR/after-$variant.manifest)" \
      cmp -s "$LOGDIR/after-$variant.manifest" "$LOGDIR/new.manifest"
    check "$variant: the record lists N+1" bash -c "grep -q 'bin/version.txt' '$drive/tovi/.tovi/installed' && ! grep -q old.dat '$drive/tovi/.tovi/installed'"
    check "$variant: no staging, journal or partial file left" no_leftovers
    package_answers bin.zip >"$LOGDIR/$variant-bin.log"
    package_answers tovi.zip >"$LOGDIR/$variant-tovi.log"
    local bin_got tovi_got
    bin_got=$(package_bytes bin.zip) tovi_got=$(package_bytes tovi.zip)
    case $variant in
      delta | damaged)
        check "$variant: only ranges of the packages ($(cat "$LOGDIR/$variant-bin.log" "$LOGDIR/$variant-tovi.log" | tr '\n' ';'))" \
          bash -c "cat '$LOGDIR/$variant-bin.log' '$LOGDIR/$variant-tovi.log' | grep -q . &&
                   ! cat '$LOGDIR/$variant-bin.log' '$LOGDIR/$variant-tovi.log' | grep -qv '^206 range=\"bytes=[0-9]*-[0-9]*\"$'"
        check "$variant: one range each (adjacent entries merged)" \
          test "$(wc -l <"$LOGDIR/$variant-bin.log") $(wc -l <"$LOGDIR/$variant-tovi.log")" = "1 1" ;;
      noindex)
        check "noindex: both packages whole ($bin_got of $bin_size, $tovi_got of $tovi_size)" \
          test "$bin_got $tovi_got" = "$bin_size $tovi_size" ;;
      norange)
        # The first range is answered with the whole file: that answer is
        # the whole download, no second request.
        check "norange: one range answered 200, taken as the whole package ($(cat "$LOGDIR/norange-bin.log" | tr '\n' ';'))" \
          bash -c "for f in '$LOGDIR/norange-bin.log' '$LOGDIR/norange-tovi.log'; do
                     [ \"\$(sed -n 1p \$f | cut -c1-17)\" = '200 range=\"bytes=' ] && [ \$(wc -l <\$f) = 1 ] || exit 1; done"
        check "norange: each package's bytes once ($bin_got of $bin_size, $tovi_got of $tovi_size)" \
          test "$bin_got $tovi_got" = "$bin_size $tovi_size" ;;
    esac
    case $variant in
      delta) check "delta: a small share of the runtime fetched ($bin_got of $bin_size bytes)" test $((bin_got * 100)) -lt "$bin_size"
             check "delta: unchanged files not rewritten" \
               test "$(stat -c '%n %Y %i' "$drive/tovi/bin/icudtl.dat" "$drive/tovi/tovi.exe")" = "$kept_before" ;;
      damaged) check "damaged: the damaged file fetched again ($bin_got bytes)" test "$bin_got" -gt 200000 ;;
    esac
    stop_setup
  done
}

cases=("$@")
# TOVI_E2E_CASES="a b": only those cases, through ctest.
[ ${#cases[@]} -gt 0 ] || [ -z "${TOVI_E2E_CASES:-}" ] || read -ra cases <<<"$TOVI_E2E_CASES"
[ ${#cases[@]} -gt 0 ] || cases=(by_hand_runtime_missing runtime_present auto_two_browsers_running
                                 auto_older_runtime_replaced download_cancelled failures changed_after_download
                                 by_hand_browser_started_during_download auto_browser_started_during_download
                                 upgrade_killed stale_packages replayed_release delta_upgrade)
run_cases "${cases[@]}"
echo "screenshots: $out"
[ $failures -eq 0 ] && echo "all installs as expected" || echo "$failures checks failed" >&2
exit $(( failures > 0 ))
