#!/usr/bin/env bash
# keelhubd's request rate measured from outside with wrk over HTTPS keep-alive
# on loopback, next to nginx serving a static file of the reply's size with
# the same certificate and as many workers as keelhubd has request threads,
# in the same run; then keelhubd's resident memory with thousands of idle
# TLS connections and under unauthenticated senders of large bodies.
#
#   bench/host/keelhubd_wrk.sh [BUILD_DIR]    (a Release build; default build-rel)
#
# Rows: an answered trivial command ("ping") and an unanswered one
# ("noreply") under a session, and "ping" with a password (Basic) on every
# request, each at 1, 8 and 64 connections, 5 s per run.
# Environment: IDLE_CONNECTIONS (5000), SENDERS (64), DURATION (5s).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-rel}
keelhubd=$build/bin/keelhubd
bundle=$build/test-bundles/keelhub_hosttest.bundle
duration=${DURATION:-5s}
idle=${IDLE_CONNECTIONS:-5000}
senders=${SENDERS:-64}
network_threads=2
workers=16
for tool in wrk curl python3 /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "keelhubd_wrk: needs $tool (scripts/setup)" >&2; exit 1; }
done
[ -x "$keelhubd" ] && [ -d "$bundle" ] || { echo "keelhubd_wrk: build keelhubd and keelhub_hosttest in $build" >&2; exit 1; }

root=$(mktemp -d /tmp/keelhubd-wrk-XXXXXX)
chmod 755 "$root"
daemon=
nginx=
cleanup() {
  [ -n "$nginx" ] && kill "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/usr/share/keelhubd/bundles"
cp -r "$bundle" "$root/usr/share/keelhubd/bundles/"
password=bench-$$-pw
printf '%s\n' "$password" >"$root/pw"
"$keelhubd" --root "$root" --add-user bench --password-file "$root/pw" --group admin
"$keelhubd" --root "$root" --foreground --bind 127.0.0.1 --https-port 0 --http-port -1 --auth file \
  --workers $workers --network-threads $network_threads --idle-interval 3600 \
  --max-connections $((idle + 1000)) --max-connections-per-address $((idle + 500)) --read-timeout 300 \
  --log-file "$root/keelhubd.log" >"$root/keelhubd.out" 2>&1 &
daemon=$!
for _ in $(seq 1 200); do
  [ -s "$root/var/run/keelhubd_ports.plist" ] && break
  sleep 0.05
done
port=$(grep -A1 '<key>https</key>' "$root/var/run/keelhubd_ports.plist" | sed -n 's/.*<integer>\([0-9]*\)<.*/\1/p')
[ -n "$port" ] || { echo "keelhubd_wrk: keelhubd did not start" >&2; cat "$root/keelhubd.out" >&2; exit 1; }
base=https://127.0.0.1:$port
session=$(curl -sk -D - -o /dev/null -u "bench:$password" -X POST "$base/login" | tr -d '\r' |
  sed -n 's/^X-Keelhub-Session: //p')
[ -n "$session" ] || { echo "keelhubd_wrk: no session" >&2; exit 1; }

body() { printf '<?xml version="1.0"?><plist version="1.0"><dict><key>command</key><string>%s</string></dict></plist>' "$1"; }
script() {  # script NAME COMMAND HEADER VALUE
  cat >"$root/$1.lua" <<LUA
wrk.method = "POST"
wrk.body = '$(body "$2")'
wrk.headers["Content-Type"] = "application/xml"
wrk.headers["$3"] = "$4"
LUA
}
script ping ping X-Keelhub-Session "$session"
script noreply noreply X-Keelhub-Session "$session"
script password ping Authorization "Basic $(printf 'bench:%s' "$password" | base64 -w0)"
reply_of() { curl -sk -X POST -H "X-Keelhub-Session: $session" --data-binary "$(body "$1")" "$base/commands/keelhub_hosttest"; }

# nginx: the replies as static files, the same certificate.
www=$root/nginx/www/commands
mkdir -p "$www" "$root/nginx/tmp"
reply_of ping >"$www/ping"
reply_of noreply >"$www/noreply"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$root/nginx/nginx.conf" <<CONF
worker_processes $((network_threads + workers));
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $root/nginx/tmp; proxy_temp_path $root/nginx/tmp; fastcgi_temp_path $root/nginx/tmp;
  uwsgi_temp_path $root/nginx/tmp; scgi_temp_path $root/nginx/tmp;
  keepalive_requests 100000000; keepalive_timeout 300s;
  default_type application/xml;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $root/var/keelhubd/keelhubd.crt;
    ssl_certificate_key $root/var/keelhubd/keelhubd.key;
    root $root/nginx/www;
    error_page 405 =200 \$uri;
  }
}
CONF
/usr/sbin/nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" -g 'daemon off;' &
nginx=$!
sleep 0.5

rate() {  # rate URL SCRIPT CONNECTIONS -> "requests/s p99"
  local threads=$(($3 < 4 ? $3 : 4))
  wrk -t"$threads" -c"$3" -d"$duration" --latency -s "$root/$2.lua" "$1" 2>/dev/null |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Non-2xx/ {bad=$4} END {printf "%.0f %s%s", r, p, bad ? " (" bad " non-2xx)" : ""}'
}

echo "reply sizes: ping $(wc -c <"$www/ping") bytes, noreply $(wc -c <"$www/noreply") bytes"
printf '%-28s %6s %-22s %-22s %s\n' what conns "keelhubd req/s p99" "nginx req/s p99" ratio
for row in "ping session:ping" "noreply unanswered:noreply" "ping password:password"; do
  name=${row%%:*}
  lua=${row##*:}
  target=${name%% *}
  for c in 1 8 64; do
    k=$(rate "$base/commands/keelhub_hosttest" "$lua" "$c")
    n=$(rate "https://127.0.0.1:$nginx_port/commands/$target" "$lua" "$c")
    printf '%-28s %6s %-22s %-22s %.2f\n' "$name" "$c" "$k" "$n" "$(awk -v a="${k%% *}" -v b="${n%% *}" 'BEGIN {print b ? a / b : 0}')"
  done
done
echo "session files: $(ls "$root/var/keelhubd/sessions" | wc -l), \"opened\" log lines: $(grep -c 'opened for bench' "$root/keelhubd.log")"

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$daemon/status"; }
echo "resident memory: $(rss) before the idle connections"
python3 - "$port" "$idle" "$daemon" <<'PY'
import socket, ssl, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
held = []
for _ in range(count):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    held.append(s)
time.sleep(2)
rss = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1]
print(f"resident memory: {rss} kB with {len(held)} idle TLS connections ({int(rss) * 1024 // len(held)} B each, gross)")
PY
echo "resident memory: $(rss) after they closed"
python3 - "$port" "$senders" "$daemon" <<'PY'
import socket, ssl, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
size = 16 * 1024 * 1024 - 1
held, peak = [], 0
for _ in range(count):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    s.sendall(b"POST /commands/keelhub_hosttest HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
    s.setblocking(False)
    held.append(s)
chunk = b"<" * 65536
end = time.time() + 6
while time.time() < end:
    for s in held:
        try:
            s.send(chunk)
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
        except OSError:
            pass
    rss = int([l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1])
    peak = max(peak, rss)
print(f"resident memory: peak {peak} kB under {count} unauthenticated senders of {size} byte bodies")
PY
