#!/usr/bin/env bash
# The production recipe as it ships: server/nginx/tovi-dist.conf with only
# its paths and port put in, checked by nginx -t, filled by tovi-upload.sh
# from a per-release mirror, and serving a real unattended install of the
# shipped program under Wine, on the build's server port. The test servers'
# nginx gives that port up for the run (the test runs alone) and gets it back.
#   recipe_test.sh WINE_DIR DIST_DIR PORT PUBLISH KEY SETUP PACKAGES OUT
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
wine_dir=${1:?WINE_DIR} dist=${2:?DIST_DIR} port=${3:?PORT} publish=${4:?PUBLISH} key=${5:?KEY}
setup_exe=${6:?SETUP} packages=${7:?PACKAGES} out=${8:?OUT}
NGINX=${NGINX:-/usr/sbin/nginx}
eval "$(bash "$root/scripts/wine-env.sh" env "$wine_dir")"
WINE64=${TOVI_WINE64:-/usr/lib/wine/wine64} WINESERVER=${TOVI_WINESERVER:-/usr/lib/wine/wineserver}
drive=$WINEPREFIX/drive_c
rm -rf "$out" && mkdir -p "$out/logs" "$out/tmp" "$out/www"
# nginx's workers read the root as an unprivileged account.
chmod 755 "$out" "$out/www"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

# The site as an administrator installs it, with this run's paths.
sed -e "s|^\(\s*\)listen 443 ssl http2;.*|\1listen 127.0.0.1:$port ssl http2;|" -e '/listen \[::\]:443/d' \
    -e "s|/srv/tovi/www|$out/www|" -e "s|/etc/ssl/tovi/dist.pem|$dist/tls/server.pem|" \
    -e "s|/etc/ssl/tovi/dist.key|$dist/tls/server.key|" -e "s|/var/log/nginx/|$out/logs/|" \
    "$root/server/nginx/tovi-dist.conf" >"$out/site.conf"
cat >"$out/nginx.conf" <<CONF
worker_processes 1;
pid $out/nginx.pid;
error_log $out/logs/error.log warn;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  client_body_temp_path $out/tmp/body;
  proxy_temp_path $out/tmp/proxy;
  fastcgi_temp_path $out/tmp/fastcgi;
  uwsgi_temp_path $out/tmp/uwsgi;
  scgi_temp_path $out/tmp/scgi;
  include $out/site.conf;
}
CONF
if ! "$NGINX" -t -q -p "$out" -c "$out/nginx.conf"; then
  echo "FAIL: nginx -t refuses the recipe" >&2
  exit 1
fi

# A release published for the recipe's layout and uploaded the safe way.
base=https://localhost:$port/app/tovi
mirror=$out/mirror
mkdir -p "$mirror"
for p in tovi:1.0.3 tovi_bin:2.0.1; do
  name=${p%%:*} zip=${p%%:*}.zip
  [ "$name" = tovi_bin ] && zip=bin.zip
  cp "$packages/$zip" "$out/$zip"
  "$publish" publish --key "$key" --per-release --base-url "$base" --version "${p#*:}" "$out/$zip" \
    --out "$mirror/$name.inf" >/dev/null || fail "publish $name"
done
check "upload" bash "$root/server/tovi-upload.sh" "$mirror" "$out/www/app/tovi"
check "the release folders and the information files in place" \
  test -s "$out/www/app/tovi/1.0.3/tovi.zip" -a -s "$out/www/app/tovi/2.0.1/bin.zip" -a -s "$out/www/app/tovi/tovi.inf"

# The port, from the test servers to the recipe, and back whatever happens.
ngx_pid=""
restore() {
  [ -z "$ngx_pid" ] || { kill "$ngx_pid" 2>/dev/null; wait "$ngx_pid" 2>/dev/null; }
  bash "$root/scripts/dist/serve.sh" start "$dist" "$port" || echo "recipe_test: the test servers' nginx did not come back" >&2
}
bash "$root/scripts/dist/serve.sh" stop "$dist"
trap restore EXIT
"$NGINX" -p "$out" -c "$out/nginx.conf" -g 'daemon off;' </dev/null >>"$out/logs/stderr.log" 2>&1 &
ngx_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

get() { curl -s --cacert "$dist/tls/ca.pem" --resolve "localhost:$port:127.0.0.1" "$@"; }
head_of() { get -o /dev/null -D - "$base/$1" | tr -d '\r'; }
check "HTTP/2" test "$(get -o /dev/null -w '%{http_version}' --http2 "$base/tovi.inf")" = 2
check "an information file revalidated" bash -c 'grep -qix "cache-control: no-cache" <<<"$1"' _ "$(head_of tovi.inf)"
check "a release folder's file immutable" \
  bash -c 'grep -qix "cache-control: public, max-age=31536000, immutable" <<<"$1"' _ "$(head_of 1.0.3/tovi.zip)"
etag=$(head_of 1.0.3/tovi.zip | sed -n 's/^etag: //Ip')
check "an ETag ($etag)" test -n "$etag"
check "Range with a matching If-Range: 206" \
  test "$(get -o /dev/null -w '%{http_code}' -r 100-199 -H "If-Range: $etag" "$base/1.0.3/tovi.zip")" = 206
check "Range with another If-Range: the whole file" \
  test "$(get -o /dev/null -w '%{http_code}' -r 100-199 -H 'If-Range: "other"' "$base/1.0.3/tovi.zip")" = 200
check "an upload's temporary name never served" \
  test "$(get -o /dev/null -w '%{http_code}' "$base/.tovi.inf.upload-x")" = 404
check "only GET" test "$(get -o /dev/null -w '%{http_code}' -X PUT "$base/tovi.inf")" = 403
# Windows 7's ECDHE suites with an RSA key, and nothing before TLS 1.2.
check "TLS 1.2 CBC suite" test "$(get -o /dev/null -w '%{http_code}' --tls-max 1.2 --ciphers ECDHE-RSA-AES256-SHA384 "$base/tovi.inf")" = 200
check "no TLS 1.1" test "$(get -o /dev/null -w '%{http_code}' --tlsv1.1 --tls-max 1.1 "$base/tovi.inf")" = 000
check "the report answered 204" test "$(get -o /dev/null -w '%{http_code}' "$base/report?v=1&id=x1")" = 204
check "the report in its own log, combined format ($(cat "$out/logs/tovi-report.log" 2>/dev/null))" \
  grep -qE '^127\.0\.0\.1 - - \[[^]]+\] "GET /app/tovi/report\?v=1&id=x1 HTTP/[0-9.]+" 204 0 "-" "curl/[^"]*"$' \
  "$out/logs/tovi-report.log"
check "the report not in the site's log" bash -c '! grep -q /report "$1"' _ "$out/logs/tovi-dist.log"

# A real install of the shipped program from the recipe, unattended, on a
# machine with nothing installed: no tree, no recorded tree, no version floor.
rm -rf "$drive/tovi"
timeout --kill-after=5 60 "$WINE64" cmd /c 'reg delete HKLM\SOFTWARE\Wow6432Node\Tovi\Update /v InstallTree /f & reg delete HKLM\SOFTWARE\Wow6432Node\Tovi\Update\Floor /f & reg delete HKLM\SOFTWARE\Tovi\Update\Floor /f' \
  </dev/null >/dev/null 2>&1
mkdir -p "$out/run" && cp "$setup_exe" "$out/run/tovisetup.exe"
timeout --kill-after=5 300 "$WINE64" "Z:$(echo "$out/run/tovisetup.exe" | tr / '\\')" /silent \
  "/log=Z:$(echo "$out/run.log" | tr / '\\')" </dev/null >"$out/wine.log" 2>&1
rc=$?
check "installed from the recipe: exit 0 ($rc; $(tail -n 1 "$out/run.log" 2>/dev/null))" test $rc -eq 0
check "the browser as published" cmp -s "$drive/tovi/tovi.exe" <(unzip -p "$packages/tovi.zip" tovi.exe)
check "the runtime as published" test -s "$drive/tovi/bin/libcef.dll"
check "the packages from their release folders" \
  bash -c 'grep -q "GET /app/tovi/1.0.3/tovi.zip HTTP/1.1\" 200" "$1" && grep -q "GET /app/tovi/2.0.1/bin.zip HTTP/1.1\" 200" "$1"' \
  _ "$out/logs/tovi-dist.log"
timeout 60 "$WINE64" reg delete 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ToviBrowser' \
  /reg:32 /f </dev/null >/dev/null 2>&1
timeout 60 "$WINESERVER" -w 2>/dev/null
rm -rf "$drive/tovi"
find "$HOME" "$drive/users" -name '企业浏览器.lnk' -delete 2>/dev/null

[ $failures -eq 0 ] && echo "the recipe serves as documented" || echo "$failures checks failed" >&2
exit $(( failures > 0 ))
