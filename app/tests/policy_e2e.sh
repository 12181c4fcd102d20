#!/usr/bin/env bash
# Machine policies under Wine, each set with `reg add` as a script or a GPO
# would, and shown to change a run of the real tovisetup.exe: the server
# replaced by a second loopback nginx, UpdateMode off with the browser
# running, a fixed proxy and a PAC file through the fault server's CONNECT,
# a pin and the /status report. Same harness and arguments as e2e.sh:
#   policy_e2e.sh WINE_DIR DIST_DIR PUBLISH KEY SETUP UIDRIVER SHOT PACKAGES OUT [CASE...]
set -uo pipefail
# shellcheck source=e2e-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/e2e-common.sh"
policy_key='HKLM\SOFTWARE\Policies\Tovi\Update'

reg_run() { timeout --kill-after=5 "$(wait_bound 60)" "$WINE64" reg "$@" </dev/null >/dev/null 2>&1; }
# policy NAME TYPE DATA: one value, as administrators write it.
policy() { reg_run add "$policy_key" /v "$1" /t "$2" /d "$3" /f || fail "reg add $1"; }
clear_policies() { reg_run delete "$policy_key" /reg:64 /f; reg_run delete "$policy_key" /reg:32 /f; }
fresh_case_more() { clear_policies; }

# run_setup ARGS...: the installer to its end; its exit code in RC.
run_setup() {
  local loc
  loc=$(chinese_locale)
  env LOCPATH="$loc" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 \
    timeout --kill-after=5 "$(wait_bound 180)" "$WINE64" "$setup" "$@" </dev/null >>"$LOGDIR/setup.log" 2>&1
  RC=$?
}
# Information files and packages asked of the server (a run's report aside).
server_requests() { grep -cE 'GET /app/tovi/[a-z_]+\.(inf|zip) ' "$dist/nginx/logs/access.log" 2>/dev/null; }
package_gets() { grep -cE 'GET /app/tovi/(tovi|bin)\.zip' "$dist/nginx/logs/access.log" 2>/dev/null; }
logged() { grep -qF -- "$2" "$1"; }
run_log() { echo "$drive/tovi/.tovi/logs/tovisetup.log"; }

# The fault server's requests since the last reset.
fault_reset() { curl -sk "https://localhost:$FAULT_PORT/_control/reset" >/dev/null; }
fault_log() { curl -sk "https://localhost:$FAULT_PORT/_control/log"; }

# A second distribution server: nginx on another loopback port, with the
# test CA's certificate for localhost.
mirror=$out/mirror
mirror_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_mirror() {
  mkdir -p "$mirror/www/app/tovi"
  cp -r "$dist/tls" "$mirror/tls"
  bash "$root/scripts/dist/serve.sh" start "$mirror" "$mirror_port" >/dev/null || fail "the second nginx did not start"
}
trap 'bash "$root/scripts/dist/serve.sh" stop "$mirror"; clear_policies' EXIT

case_server_override() {
  fresh_case server-override
  start_mirror
  # Nothing on the built-in server; the release on the mirror, signed with
  # the same key and naming the mirror's packages.
  rm -rf "$www" && mkdir -p "$www"
  local mwww=$mirror/www/mirror/app/tovi mbase=https://localhost:$mirror_port/mirror/app/tovi
  mkdir -p "$mwww"
  cp "$packages/tovi.zip" "$packages/bin.zip" "$mwww/"
  "$publish" publish --key "$key" --base-url "$mbase" --version 1.0.3 "$mwww/tovi.zip" --out "$mwww/tovi.inf" >/dev/null &&
    "$publish" publish --key "$key" --base-url "$mbase" --version 2.0.1 "$mwww/bin.zip" --out "$mwww/tovi_bin.inf" >/dev/null ||
    fail "publish on the mirror"
  policy UpdateServer REG_SZ "https://localhost:$mirror_port/mirror/"
  run_setup /silent
  check "installed from the mirror (exit $RC)" test "$RC" = 0
  check "tovi.exe installed" test -s "$drive/tovi/tovi.exe"
  check "the mirror served both information files and packages" \
    test "$(grep -cE 'GET /mirror/app/tovi/(tovi\.inf|tovi_bin\.inf|tovi\.zip|bin\.zip) ' "$mirror/nginx/logs/access.log")" -ge 4
  check "log: the policy told" logged "$(run_log)" "setting UpdateServer = https://localhost:$mirror_port/mirror (policy)"

  # A value that is no https base address is ignored, and said so.
  policy UpdateServer REG_SZ "http://localhost:$mirror_port/"
  run_setup /silent
  check "log: an http server refused" logged "$(run_log)" "policy UpdateServer ignored"
}

case_update_mode_off() {
  fresh_case update-mode-off
  publish_release 1.0.3 2.0.1 || fail "publish"
  run_setup /silent
  check "first install (exit $RC)" test "$RC" = 0
  publish_release 1.0.4 2.0.1 || fail "publish"
  policy UpdateMode REG_SZ off
  start_browser
  local browser=$!
  await "the browser running" 60 browsers_started 1
  local asked
  asked=$(server_requests)
  # As the browser starts it: its versions, no /silent.
  run_setup /tovi=1.0.3 /bin=2.0.1
  check "browser-started run with UpdateMode off: exit 1 ($RC)" test "$RC" = 1
  check "the browser still runs" kill -0 "$browser"
  check "log: why" logged "$(run_log)" "UpdateMode is off (policy): a run started by the browser installs nothing"
  check "no information file or package asked" test "$(server_requests)" = "$asked"
  # By hand (an administrator's script) it still installs.
  run_setup /silent
  check "by hand it installs (exit $RC)" test "$RC" = 0
}

# A proxy that asks for a login: reaching it shows the route, and an
# unattended run ends with exit 11 as for the system's proxy.
check_through_proxy() {
  check "$1: exit 11 at the proxy's login ($RC)" test "$RC" = 11
  check "$1: CONNECT to localhost:$DIST_PORT at the fault server ($(fault_log | tr '\n' '|'))" \
    bash -c "grep -q 'CONNECT localhost:$DIST_PORT' <<<\"\$1\"" _ "$(fault_log)"
}

case_fixed_proxy() {
  fresh_case fixed-proxy
  publish_release 1.0.3 2.0.1 || fail "publish"
  policy ProxyMode REG_SZ fixed
  policy ProxyServer REG_SZ "localhost:$FAULT_PORT"
  # A bypass list of its own: the server here is localhost, which WinINet
  # may otherwise count as local and reach directly.
  policy ProxyBypass REG_SZ "nothing.invalid"
  fault_reset
  run_setup /silent
  check_through_proxy "fixed proxy"
  check "log: the route" logged "$(run_log)" "setting ProxyMode = fixed (policy)"
}

case_pac_proxy() {
  fresh_case pac-proxy
  publish_release 1.0.3 2.0.1 || fail "publish"
  mkdir -p "$dist/www/policy-e2e"
  printf 'function FindProxyForURL(url, host) { return "PROXY localhost:%s"; }\n' "$FAULT_PORT" \
    >"$dist/www/policy-e2e/proxy.pac"
  policy ProxyMode REG_SZ pac
  policy ProxyPacUrl REG_SZ "http://localhost:$FAULT_PORT/policy-e2e/proxy.pac"
  fault_reset
  run_setup /silent
  if logged "$(run_log)" "the PAC file says"; then
    check_through_proxy "PAC"
  else
    # What this Wine does with a PAC file: told, and the run must still end
    # as an unreachable server, not hang or crash.
    echo "NOTE [$case]: this Wine's auto-proxy gave no answer: $(grep -F 'PAC file' "$(run_log)" | tail -n 1)"
    check "no PAC answer: server unreachable ($RC)" test "$RC" = 3
  fi
}

case_status() {
  fresh_case status
  publish_release 1.0.3 2.0.1 || fail "publish"
  policy UpdateMode REG_SZ manual
  policy TargetVersionPrefix REG_SZ 9.
  reg_run add "$policy_key" /v CheckPeriodHours /t REG_DWORD /d 9999 /f
  rm -rf "$drive/policy-logs"
  policy LogFolder REG_SZ 'C:\policy-logs\tovi'
  local report=$drive/status.txt
  rm -f "$report"
  local fetched_before
  fetched_before=$(package_gets)
  run_setup /silent '/status=c:\status.txt'
  tr -d '\r' <"$report" >"$LOGDIR/status.txt" 2>/dev/null
  check "status: exit 0 ($RC)" test "$RC" = 0
  local want
  for want in "UpdateMode = manual (policy)" "TargetVersionPrefix = 9. (policy)" "CheckPeriodHours = 24 (built-in)" \
    "note: policy CheckPeriodHours ignored: 9999 is out of range (1 to 720)" "SourceFolder = (none) (built-in)" \
    "installed: browser (none), runtime (none)" "offered browser: 1.0.3" "offered runtime: 2.0.1" \
    "pin 9.: the offered browser 1.0.3 does not match it" "trusted keys: " \
    "next move: none by itself (UpdateMode manual)"; do
    check "status: '$want'" logged "$LOGDIR/status.txt" "$want"
  done
  check "status changed nothing: no c:\\tovi" test ! -e "$drive/tovi"
  check "the log in the policy's folder" logged "$drive/policy-logs/tovi/tovisetup.log" "status: next move: "
  check "no package fetched" test "$(package_gets)" = "$fetched_before"
}

[ $# -gt 0 ] || set -- server_override update_mode_off fixed_proxy pac_proxy status
# Each case's run log kept beside its other output.
keep_log() { [ -z "${LOGDIR:-}" ] || cp "$(run_log)" "$LOGDIR/run.log" 2>/dev/null; }
for c in "$@"; do run_cases "$c"; keep_log; done
[ "$failures" -eq 0 ] && echo "policy e2e: all passed" || { echo "policy e2e: $failures failed"; exit 1; }
