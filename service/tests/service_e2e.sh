#!/usr/bin/env bash
# The update service with the real tovisetup.exe under Wine. Every Wine
# process holds the administrators' token, so the "standard user" is the
# installer with TOVI_TEST_UNELEVATED=1 (docs/testing.md).
#   service_e2e.sh WINE_DIR DIST_DIR PUBLISH KEY SETUP UIDRIVER SHOT PACKAGES OUT PROBE [CASE...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../app/tests/e2e-common.sh
. "$here/../../app/tests/e2e-common.sh"
probe=${1:?PROBE}
shift
# Program Files of the build's own view (x86 for the 32-bit lane).
service_files() { compgen -G "$drive/Program Files*/Tovi/Update/tovisetup.exe"; }
service_log() { echo "$drive/tovi/.tovi/logs/tovisetup${1:+.$1}.log"; }
logged() { grep -qF -- "$2" "$1"; }
wait_logged() { wait_for "'$2' in $1" "$3" logged "$1" "$2" 2>/dev/null; }  # FILE TEXT SECONDS

requests() { awk -v p="GET /app/tovi/$1 " 'index($0, p) { n++ } END { print n + 0 }' "$dist/nginx/logs/access.log" 2>/dev/null || echo 0; }

wine_run() { timeout --kill-after=5 "$(wait_bound 120)" "$WINE64" "$@" </dev/null 2>&1 | tr -d '\r'; }
sc_query() { wine_run sc query ToviUpdate; }
service_key() { wine_run reg query 'HKLM\SYSTEM\CurrentControlSet\Services\ToviUpdate' 2>/dev/null | grep -E '^ +[A-Za-z]'; }
service_state() { sc_query | awk '$1 == "STATE" { print $4 }'; }
service_stopped() { [ "$(service_state)" = STOPPED ]; }
# The service's process ends once it has served (or found no request).
no_service_process() { ! wine_run tasklist 2>/dev/null | grep -qi '^tovisetup.exe'; }

# run_setup EXPECTED-EXIT ENV... -- ARGS...: the installer to its end, as a
# standard user (the hook) unless ENV says otherwise.
run_setup() {
  local expect=$1 envs=() rc loc
  shift
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  loc=$(chinese_locale)
  env LOCPATH="$loc" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 "${envs[@]}" \
    timeout --kill-after=5 "$(wait_bound 300)" "$WINE64" "$setup" "$@" </dev/null >>"$LOGDIR/setup.log" 2>&1
  rc=$?
  check "exit code $rc, expected $expect ($*)" test "$rc" -eq "$expect"
}
# The log of a run without rights: the temporary folder's.
user_log() { find "$drive/users" -path '*/Temp/tovisetup.log' 2>/dev/null | head -n 1; }

# installed_by_admin: the first install, elevated and unattended, as a
# distribution tool makes it; the service comes with it.
installed_by_admin() {
  publish_release 1.0.3 2.0.1 || fail "publish"
  run_setup 0 -- /silent
  check "installed" test -s "$drive/tovi/tovi.exe" -a -s "$drive/tovi/bin/libcef.dll"
  await "the service's process gone" 60 no_service_process
}

fresh_case_more() {
  wine_run sc stop ToviUpdate >/dev/null
  wine_run sc delete ToviUpdate >/dev/null
  rm -f "$(user_log)"
}

case_registered_and_removed() {
  fresh_case service-registered
  installed_by_admin
  local q
  q=$(sc_query)
  echo "$q" >"$LOGDIR/sc-query.txt"
  check "sc query: the service is there, stopped ($q)" test "$(service_state)" = STOPPED
  # Wine's sc has no qc: the service's key, as the service manager keeps it.
  q=$(service_key)
  echo "$q" >"$LOGDIR/service-key.txt"
  check "started on demand" grep -qE 'Start +REG_DWORD +0x3' <<<"$q"
  # Never in c:\tovi, which anyone may create again once it is gone.
  check "the program under Program Files with /service" grep -qiE 'ImagePath +REG_[A-Z_]+ +"c:\\Program Files( \(x86\))?\\Tovi\\Update\\tovisetup\.exe" /service' <<<"$q"
  check "the service's program placed" service_files
  check "LocalSystem" grep -qE 'ObjectName +REG_SZ +LocalSystem' <<<"$q"
  run_setup 0 TOVI_TEST_UNELEVATED=elevated -- /uninstall /silent
  check "no service after the uninstall ($(service_key | head -n 3 | tr '\n' ' '))" test -z "$(service_key)"
  check "its program removed with it" bash -c '! compgen -G "$1/Program Files*/Tovi/Update/tovisetup.exe"' _ "$drive"
}

case_unelevated_upgrade() {
  fresh_case service-upgrade
  installed_by_admin
  local before
  before=$(stat -c %Y "$drive/tovi/tovi.exe")
  publish_release 1.0.4 2.0.2 || fail "publish"
  local inf_before
  inf_before=$(( $(requests tovi.inf) + $(requests tovi_bin.inf) ))
  rm -f "$(user_log)"
  run_setup 0 TOVI_TEST_UNELEVATED=1 -- /silent /tovi=1.0.3 /bin=2.0.1
  local log ulog
  log=$(service_log)
  ulog=$(user_log)
  cp "$log" "$LOGDIR/service.log" 2>/dev/null
  cp "$ulog" "$LOGDIR/user.log" 2>/dev/null
  # The packages' contents are the installed ones: the delta fetches none
  # of their bytes; both information files are asked for.
  check "both information files asked for by the service" \
    test $(( $(requests tovi.inf) + $(requests tovi_bin.inf) - inf_before )) -ge 2
  check "the record names 1.0.4" grep -q $'browser\t1.0.4' "$drive/tovi/.tovi/installed"
  check "the user's log: the service asked" logged "$ulog" "not elevated: the update service is asked"
  check "the user's log: the service's steps" logged "$ulog" 'update service: step "下载企业浏览器"'
  check "the user's log: its answer" logged "$ulog" "the installation ended with exit code 0"
  check "the service's log: the request with its caller and hints" \
    grep -qE 'update service: request from [^ ]+\\[^ ]+: upgrade tovi=1.0.3 bin=2.0.1' "$log"
  check "the service's log: the outcome" logged "$log" "ended: installed, exit code 0"
  check "the service's log: mode silent, not the caller's" logged "$log" "mode: silent"
  await "the service stopped after the request" 60 service_stopped

  # The same with the window: its steps fed by the service, Done, and the
  # browser started by the user's run.
  # A runtime of a new version: the installed one (2.0.2) is what the record
  # holds, whatever the hints say, and only a newer one is extracted again.
  publish_release 1.0.5 2.0.3 "$packages/../packages-demo/bin.zip" || fail "publish"
  local loc
  loc=$(chinese_locale)
  TOVI_TEST_UNELEVATED=1 start_setup "$setup" /tovi=1.0.4 /bin=2.0.2
  check "window up" wait_window "$TITLE" 60
  shot state-1-asked
  if watch_install; then
    shot state-4-done
    driver answer "$TITLE" yes >/dev/null
  else
    fail "the end question (last box: $BOX_TEXT)"
  fi
  await "the browser started by the user's run" 60 browsers_started 1
  state_reached "Done" "$DONE"
  check "the record names 1.0.5" grep -q $'browser\t1.0.5' "$drive/tovi/.tovi/installed"
  check "the extraction's percentage shown" test -s "$LOGDIR/state-3-extracting.png"
  stop_setup
}

# probe_says TEXT EXPECTED: the pipe's answer to TEXT starts with EXPECTED.
probe_says() {
  local got
  got=$(timeout --kill-after=5 "$(wait_bound 180)" "$WINE64" "$probe" "$1" </dev/null 2>&1 | tr -d '\r' | head -n 1)
  check "pipe: '$1' answered '$2…' (got '$got')" bash -c '[[ "$1" == "$2"* ]]' _ "$got" "$2"
}

case_pipe_refusals() {
  fresh_case service-refusals
  installed_by_admin
  local stamp
  stamp=$(stat -c %Y "$drive/tovi/tovi.exe")
  probe_says 'upgrade /source=c:\\evil\n' "refused"
  probe_says 'upgrade tovi=1.0 /log=c:\\windows\\x.log\n' "refused"
  probe_says 'upgrade tovi=1.0" /uninstall\n' "refused"
  probe_says 'upgrade tovi=..\\..\\x\n' "refused"
  probe_says '\x01\xfe\xffgarbage\0\n' "refused"
  probe_says 'upgrade\nupgrade\n' "refused more than one line"
  local log
  log=$(service_log)
  cp "$log" "$LOGDIR/service.log" 2>/dev/null
  check "the service's log: refusals with the caller" \
    bash -c '[ "$(cat "$1"/tovisetup*.log | grep -cE "update service: request from [^ ]+ refused: ")" -ge 6 ]' _ "$(dirname "$log")"
  check "nothing installed by the refused requests" test "$(stat -c %Y "$drive/tovi/tovi.exe")" = "$stamp"
  check "no download by the refused requests" test ! -e "$drive/tovi/download/tovi.zip"
}

case_busy() {
  fresh_case service-busy
  installed_by_admin
  # The first request's download is held at the gate: the service is busy
  # until it opens, however slow the machine.
  head -c 16000000 /dev/urandom >"$LOGDIR/big.bin"
  cp "$packages/tovi.zip" "$LOGDIR/big-tovi.zip" &&
    /usr/bin/python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1], "a").write(sys.argv[2], "big.bin")' \
      "$LOGDIR/big-tovi.zip" "$LOGDIR/big.bin"
  rm -f "$LOGDIR/big.bin"
  publish_release 1.0.4 2.0.1
  mv "$LOGDIR/big-tovi.zip" "$www/tovi.zip"
  local gated="https://localhost:$DIST_PORT/gate/$case/app/tovi"
  "$publish" publish --key "$key" --base-url "$gated" --version 1.0.4 "$www/tovi.zip" --out "$www/tovi.inf" >/dev/null
  local loc first
  loc=$(chinese_locale)
  env LOCPATH="$loc" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 TOVI_TEST_UNELEVATED=1 \
    timeout --kill-after=5 "$(wait_bound 300)" "$WINE64" "$setup" /silent /tovi=1.0.3 /bin=2.0.1 </dev/null \
    >>"$LOGDIR/setup.log" 2>&1 &
  first=$!
  local log
  log=$(service_log)
  await "the first request under way" 120 logged "$log" "upgrade tovi=1.0.3 bin=2.0.1"
  await "its download started" 120 logged "$log" "step: browser download"
  probe_says 'upgrade\n' "busy"
  run_setup 17 TOVI_TEST_UNELEVATED=1 -- /silent
  curl -fsS --cacert "$dist/tls/ca.pem" "https://localhost:$FAULT_PORT/_control/open/$case" >/dev/null ||
    fail "the download's gate not opened"
  wait "$first"
  local rc=$?
  check "the first request installed (exit $rc)" test "$rc" -eq 0
  cp "$log" "$LOGDIR/service.log" 2>/dev/null
  check "the service's log: the busy callers" \
    bash -c '[ "$(grep -c "while another is served: told busy, exit code 17" "$1")" -ge 2 ]' _ "$log"
  check "the record names 1.0.4" grep -q $'browser\t1.0.4' "$drive/tovi/.tovi/installed"
}

case_no_service() {
  fresh_case no-service
  installed_by_admin
  wine_run sc delete ToviUpdate >/dev/null
  # No service: the program relaunches itself elevated, with the same
  # arguments; a declined prompt ends with 16, nothing changed.
  publish_release 1.0.4 2.0.1 || fail "publish"
  run_setup 16 TOVI_TEST_UNELEVATED=decline -- /tovi=1.0.3 /bin=2.0.1
  check "declined: nothing installed" grep -q $'browser\t1.0.3' "$drive/tovi/.tovi/installed"
  # Unattended, nobody can answer a prompt: 9 as before.
  run_setup 9 TOVI_TEST_UNELEVATED=1 -- /silent /tovi=1.0.3
  # Accepted (Wine shows no prompt): the elevated copy runs with the same
  # arguments, here an uninstall that asks first.
  TOVI_TEST_UNELEVATED=1 start_setup "$setup" /uninstall
  if wait_message_box "确定要卸载企业浏览器吗" 120; then
    driver answer "$TITLE" yes >/dev/null
    wait_message_box "企业浏览器已卸载" 120 && driver answer "$TITLE" ok >/dev/null
  else
    fail "the elevated copy's question (last box: $BOX_TEXT)"
  fi
  check "the relaunching run ended" setup_ended 120
  check "its exit code is the elevated copy's ($SETUP_RC)" test "${SETUP_RC:-x}" = 0
  check "uninstalled by the elevated copy" test ! -e "$drive/tovi/tovi.exe"
  # The elevated uninstall logs in the same temporary folder, after it.
  check "the user's log: relaunched" bash -c 'cat "$(dirname "$1")"/tovisetup*.log | grep -qF "relaunched elevated"' _ "$(user_log)"
}

# A user's process holds the service's pipe name while the service is
# stopped: the service cannot start, the upgrade is not lost for it.
case_squatted() {
  fresh_case service-squatted
  installed_by_admin
  "$WINE64" "$probe" --squat </dev/null >"$LOGDIR/squat.txt" 2>&1 &
  local squatter=$!
  await "the pipe squatted" 120 logged "$LOGDIR/squat.txt" "squatting"
  # Unattended as with no service: 9, not an internal error.
  run_setup 9 TOVI_TEST_UNELEVATED=1 -- /silent /tovi=1.0.3
  find "$drive/users" -path '*/Temp/*' -name 'tovisetup*.log' -exec cat {} + >"$LOGDIR/user.log" 2>/dev/null
  check "the user's log: not reached, as with no service" logged "$LOGDIR/user.log" "update service: not reached"
  kill "$squatter" 2>/dev/null
  wine_run taskkill /f /im tovi-pipe-probe.exe >/dev/null
  wait "$squatter" 2>/dev/null
}

case_killed_mid_install() {
  fresh_case service-killed
  installed_by_admin
  local before
  before=$(tree_manifest "$drive/tovi")
  # A runtime big enough that its staging takes a while: the service is
  # killed once its log says the staging has begun.
  publish_release 1.0.4 2.0.2 "$packages/../packages-demo/bin.zip" || fail "publish"
  local loc client log
  log=$(service_log)
  loc=$(chinese_locale)
  env LOCPATH="$loc" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 TOVI_TEST_UNELEVATED=1 \
    timeout --kill-after=5 "$(wait_bound 300)" "$WINE64" "$setup" /silent /tovi=1.0.3 /bin=2.0.1 </dev/null \
    >>"$LOGDIR/setup.log" 2>&1 &
  client=$!
  # The admin's install logged a staging too: this run's log first.
  await "the service's request" 240 logged "$log" "update service: request from"
  await "the service's staging under way" 240 logged "$log" "staging browser 1.0.4"
  await "files in the staging folder" 60 staged_files
  # Wine's service manager never sees a killed service's process end (its
  # status stays "running"): the kill is the machine's, as a power loss,
  # with every process of the prefix, the service manager's included.
  /usr/lib/wine/wineserver -k
  wait "$client"
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  cp "$log" "$LOGDIR/killed-service.log" 2>/dev/null
  ls -laR "$drive/tovi/.tovi" >"$LOGDIR/after-kill.txt" 2>&1
  check "killed before the commit" bash -c '! grep -qF "committed into" "$1"' _ "$log"
  # The next start recovers first, then serves.
  run_setup 0 TOVI_TEST_UNELEVATED=1 -- /silent /tovi=1.0.3 /bin=2.0.1
  log=$(service_log)
  cp "$log" "$LOGDIR/service.log" 2>/dev/null
  check "the next start's recovery in its log" logged "$log" "recovery: an installation interrupted"
  check "no staging, journal or partial file left" no_leftovers
  check "then upgraded: the record names 1.0.4" grep -q $'browser\t1.0.4' "$drive/tovi/.tovi/installed"
  check "the release changed" test "$(tree_manifest "$drive/tovi")" != "$before"
}

staged_files() { [ -n "$(find "$drive/tovi/.tovi/stage" -type f 2>/dev/null | head -n 1)" ]; }
tree_manifest() {
  (cd "$1" && find . -type f ! -path './.tovi/*' ! -path './download/*' -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}
no_leftovers() {
  [ ! -e "$drive/tovi/.tovi/stage" ] && [ ! -e "$drive/tovi/.tovi/aside" ] && [ ! -e "$drive/tovi/.tovi/journal" ] &&
    [ -z "$(find "$drive/tovi" -name '*.tovi-part')" ]
}

cases=("$@")
# TOVI_E2E_CASES="a b": only those cases, through ctest.
[ ${#cases[@]} -gt 0 ] || [ -z "${TOVI_E2E_CASES:-}" ] || read -ra cases <<<"$TOVI_E2E_CASES"
[ ${#cases[@]} -gt 0 ] || cases=(registered_and_removed unelevated_upgrade pipe_refusals busy no_service squatted killed_mid_install)
run_cases "${cases[@]}"
echo "screenshots: $out"
[ $failures -eq 0 ] && echo "the update service as expected" || echo "$failures checks failed" >&2
exit $(( failures > 0 ))
