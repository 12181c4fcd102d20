#!/usr/bin/env bash
# The Windows tests' distribution servers, as a ctest fixture:
#   fixture.sh start DIR PORT FAULT_PORT UNTRUSTED_PORT WINE_DIR TRUSTCA_EXE
#   fixture.sh stop DIR
# start: a fresh test CA in DIR/tls, trusted in the Wine prefix of WINE_DIR
# only (tovi-trustca run inside it by TOVI_WINE_RUN, default wine-run.sh);
# a fresh, empty DIR/www; nginx on PORT, its /gate/ passed to the fault server
# (serve.sh); the fault server on FAULT_PORT, and on UNTRUSTED_PORT with a
# certificate nobody trusts. DIR/servers.env records ports and the basic-auth
# account for scripts. stop: ends both servers by their process ids.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?usage: fixture.sh start DIR PORT FAULT_PORT UNTRUSTED_PORT WINE_DIR TRUSTCA_EXE | stop DIR}
dir=$(mkdir -p "${2:?DIR}" && cd "$2" && pwd)
# shellcheck source=../wait-for.sh
. "$here/../wait-for.sh"

# alive PID [WORD]: as in serve.sh
alive() {
  local s
  s=$(ps -o stat= -p "$1" 2>/dev/null) && [[ -n "$s" && "$s" != Z* ]] || return 1
  [ -z "${2:-}" ] || tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q -- "$2"
}

stop_fault() {
  [ -s "$dir/fault.pid" ] || return 0
  local pid
  pid=$(cat "$dir/fault.pid")
  if alive "$pid" faultserver.py; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/fault.pid"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_or_ended() { port_open "$1" || ! alive "$2"; }
# wait_port PORT PID: true once PORT takes connections; false once PID has
# ended, or after a bound a loaded machine does not reach.
wait_port() { wait_for "port $1 answering" 60 port_or_ended "$1" "$2" && port_open "$1"; }

case "$cmd" in
  start)
    port=${3:?PORT} fault_port=${4:?FAULT_PORT} untrusted_port=${5:?UNTRUSTED_PORT}
    wine_dir=${6:?WINE_DIR} trustca=${7:?TRUSTCA_EXE}
    stop_fault
    bash "$here/serve.sh" stop "$dir"
    rm -rf "$dir/tls" "$dir/www" "$dir/auth.txt"
    bash "$here/ca.sh" "$dir/tls"
    mkdir -p "$dir/www/app/tovi"
    # Wine maps / to drive Z:. A WINE_DIR of "-": host clients only.
    if [ "$wine_dir" != - ]; then
      ca_win="Z:$(echo "$dir/tls/ca.der" | tr / '\\')"
      bash "${TOVI_WINE_RUN:-$here/../wine-run.sh}" "$wine_dir" "$trustca" "$ca_win"
    fi
    bash "$here/serve.sh" start "$dir" "$port" "$fault_port"
    "${PYTHON3:-/usr/bin/python3}" "$here/faultserver.py" --port "$fault_port" --untrusted-port "$untrusted_port" \
      --tls "$dir/tls" --www "$dir/www" </dev/null >"$dir/fault.log" 2>&1 &
    echo $! >"$dir/fault.pid"
    if ! wait_port "$fault_port" "$(cat "$dir/fault.pid")" || ! wait_port "$untrusted_port" "$(cat "$dir/fault.pid")"; then
      echo "fixture.sh: the fault server did not start" >&2
      cat "$dir/fault.log" >&2
      stop_fault
      bash "$here/serve.sh" stop "$dir"
      exit 1
    fi
    {
      echo "DIST_PORT=$port"
      echo "FAULT_PORT=$fault_port"
      echo "UNTRUSTED_PORT=$untrusted_port"
      echo "AUTH_USER=$(cut -d: -f1 "$dir/auth.txt")"
      echo "AUTH_PASSWORD=$(cut -d: -f2- "$dir/auth.txt")"
    } >"$dir/servers.env"
    echo "nginx https://localhost:$port/ (root $dir/www), fault server https://localhost:$fault_port/, untrusted https://localhost:$untrusted_port/"
    ;;
  stop)
    stop_fault
    bash "$here/serve.sh" stop "$dir"
    ;;
  *) echo "usage: fixture.sh start DIR PORT FAULT_PORT UNTRUSTED_PORT WINE_DIR TRUSTCA_EXE | stop DIR" >&2; exit 2 ;;
esac
