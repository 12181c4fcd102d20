#!/usr/bin/env bash
# Serves DIR/www over HTTPS with nginx on 127.0.0.1:PORT, the way the
# distribution server serves its folder, for tests and benchmarks.
#   serve.sh start DIR PORT [FAULT_PORT]
#                             start nginx in the foreground under its own prefix
#                             DIR/nginx, in the background of this shell; with
#                             FAULT_PORT, /gate/ is the fault server's (held
#                             downloads on the distribution server's address)
#   serve.sh stop DIR         stop it by its process id
# Certificates come from DIR/tls (made by ca.sh when missing). Static files
# answer Range requests. DIR/www/private/ asks for basic auth: user and
# password are in DIR/auth.txt ("user:password"), made for the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?usage: serve.sh start DIR PORT [FAULT_PORT] | stop DIR}
# shellcheck source=../wait-for.sh
. "$here/../wait-for.sh"
dir=$(mkdir -p "${2:?DIR}" && cd "$2" && pwd)
ngx=$dir/nginx
NGINX=${NGINX:-/usr/sbin/nginx}

# alive PID [WORD]: running (not a zombie waiting for init to reap it), and,
# with WORD, still the process we started rather than a reuse of its id.
alive() {
  local s
  s=$(ps -o stat= -p "$1" 2>/dev/null) && [[ -n "$s" && "$s" != Z* ]] || return 1
  [ -z "${2:-}" ] || tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q -- "$2"
}

stop() {
  [ -s "$ngx/run.pid" ] || return 0
  local pid
  pid=$(cat "$ngx/run.pid")
  if alive "$pid" "$ngx/nginx.conf"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
      # Workers outlive a killed master: end them first, by parent id.
      for w in $(pgrep -P "$pid" 2>/dev/null); do kill -KILL "$w" 2>/dev/null || true; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$ngx/run.pid"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
nginx_up_or_ended() { port_open || ! alive "$(cat "$ngx/run.pid")"; }

start() {
  local port=${1:?PORT} gate=
  stop
  # Unbuffered, so a held body's trickle passes as it comes.
  [ -z "${2:-}" ] || gate="location /gate/ { proxy_pass http://127.0.0.1:$2; proxy_buffering off; proxy_read_timeout 1000s; }"
  [ -s "$dir/tls/server.pem" ] || bash "$here/ca.sh" "$dir/tls"
  mkdir -p "$dir/www/private" "$ngx/tmp" "$ngx/logs"
  if [ ! -s "$dir/auth.txt" ]; then
    (umask 077 && echo "tovi:$(openssl rand -hex 12)" >"$dir/auth.txt")
  fi
  local user=${AUTH_USER:-$(cut -d: -f1 "$dir/auth.txt")} pass
  pass=$(cut -d: -f2- "$dir/auth.txt")
  # Readable by all: started by root, nginx reads it as its unprivileged worker.
  # It holds only a salted hash of the run's throwaway password.
  printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$pass")" >"$ngx/htpasswd"
  cat >"$ngx/nginx.conf" <<CONF
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 256; }
http {
  # The combined format and the Range asked for: a delta upgrade's log
  # shows which bytes it fetched.
  log_format tovi '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                  '"\$http_referer" "\$http_user_agent" range="\$http_range"';
  access_log $ngx/logs/access.log tovi;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  types { application/zip zip; text/plain inf txt; }
  default_type application/octet-stream;
  sendfile on;
  server_tokens off;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $dir/tls/server.pem;
    ssl_certificate_key $dir/tls/server.key;
    root $dir/www;
    location / { }
    # The desktops' reports, as the production recipe takes them: logged,
    # answered with nothing.
    location = /app/tovi/report { return 204; }
    # The same files at a modem's pace, for tests that must act while a
    # download is under way.
    location /slow/ {
      alias $dir/www/;
      limit_rate 4m;
    }
    # The same files from a server that ignores Range.
    location /norange/ {
      alias $dir/www/;
      max_ranges 0;
    }
    $gate
    location /private/ {
      auth_basic "tovi test";
      auth_basic_user_file $ngx/htpasswd;
    }
  }
}
CONF
  "$NGINX" -p "$ngx" -c "$ngx/nginx.conf" -g 'daemon off;' </dev/null >>"$ngx/logs/stderr.log" 2>&1 &
  echo $! >"$ngx/run.pid"
  # Answering, or ended (its logs then tell why).
  if wait_for "nginx on port $port" 60 nginx_up_or_ended && port_open; then return 0; fi
  echo "serve.sh: nginx did not start on port $port" >&2
  cat "$ngx/logs/stderr.log" "$ngx/logs/error.log" >&2 2>/dev/null || true
  stop
  return 1
}

case "$cmd" in
  start) start "${3:-}" "${4:-}" ;;
  stop) stop ;;
  *) echo "usage: serve.sh start DIR PORT [FAULT_PORT] | stop DIR" >&2; exit 2 ;;
esac
