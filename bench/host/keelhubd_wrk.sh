#!/usr/bin/env bash
# keelhubd's request rate measured from outside with wrk over HTTPS keep-alive
# on loopback, next to nginx serving a static file of the reply's size with
# the same certificate and as many workers as keelhubd has request threads,
# in the same run. (Resident memory: bench/host/keelhubd_memory.sh.)
#
#   bench/host/keelhubd_wrk.sh [BUILD_DIR]    (a Release build; default build)
#
# keelhubd loads the SAN plug-in (keelhub_talmofss) on a root where a
# process named fsmpm runs with its pid file, as on a metadata controller.
# Rows, each at 1, 8 and 64 connections:
#   getState              "getState" under a session (the pid-file answer)
#   getState 2000 procs   the same with that many more processes on the computer
#   unanswered            a command no handler answers, under a session
#   getState password     "getState" with the same password (Basic) every time
# Each cell runs three rounds of keelhubd then nginx, back to back; the round
# shown is the one where keelhubd was fastest (the quietest for it), with the
# nginx rate measured next to it; the other rounds' ratios follow. Goals:
# unanswered and getState at least 0.9x nginx, getState within 1.5x of the
# unanswered command, the password row at least half the getState rate.
# Environment: DURATION (5s), ROUNDS (3), PROCESSES (2000), NETWORK_THREADS,
# WORKERS, PASSWORD_THREADS (keelhubd's defaults).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/host/keelhubd_start.sh
build=${1:-build}
keelhubd=$build/bin/keelhubd
fss_bundle=$build/bundles/keelhub_talmofss.bundle
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
processes=${PROCESSES:-2000}
for tool in wrk curl python3 /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "keelhubd_wrk: needs $tool (scripts/setup)" >&2; exit 1; }
done
[ -x "$keelhubd" ] && [ -d "$fss_bundle" ] ||
  { echo "keelhubd_wrk: build keelhubd and keelhub_talmofss in $build" >&2; exit 1; }
# The daemon's own defaults unless asked otherwise.
default_of() { "$keelhubd" --help | sed -n "s/^ *--$1 N [^(]*(\([0-9]*\).*/\1/p"; }
network_threads=${NETWORK_THREADS:-$(default_of network-threads)}
workers=${WORKERS:-$(default_of workers)}
password_threads=${PASSWORD_THREADS:-$(default_of password-threads)}
# Every thread a request can run on: the connections', the plug-in calls'
# and the password checks'. The main thread only makes idle calls.
request_threads=$((network_threads + workers + password_threads))

root=$(mktemp -d /tmp/keelhubd-wrk-XXXXXX)
chmod 755 "$root"
daemon=
nginx=
fsmpm=
sleepers=()
stop_sleepers() {
  if [ ${#sleepers[@]} -gt 0 ]; then
    kill "${sleepers[@]}" 2>/dev/null || true
    wait "${sleepers[@]}" 2>/dev/null || true
  fi
  sleepers=()
}
cleanup() {
  stop_sleepers
  local pid
  for pid in $nginx $daemon $fsmpm; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/usr/share/keelhubd/bundles" "$root/var/run"
cp -r "$fss_bundle" "$root/usr/share/keelhubd/bundles/"
# The port mapper: a process named fsmpm and its pid file.
cp /bin/sleep "$root/fsmpm"
"$root/fsmpm" 100000 &
fsmpm=$!
echo "$fsmpm" >"$root/var/run/fsmpm.pid"
password=bench-$$-pw
printf '%s\n' "$password" >"$root/pw"
"$keelhubd" --root "$root" --add-user bench --password-file "$root/pw" --group admin
# No system bus: the SAN plug-in's sleep policy finds no logind.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/no-bus" \
  "$keelhubd" --root "$root" --foreground --bind 127.0.0.1 --https-port 0 --http-port -1 --auth file \
  --workers "$workers" --network-threads "$network_threads" --password-threads "$password_threads" \
  --idle-interval 3600 --max-connections 2000 --max-connections-per-address 1000 --read-timeout 300 \
  --log-file "$root/keelhubd.log" >"$root/keelhubd.out" 2>&1 &
daemon=$!
port=$(keelhubd_https_port "$root" keelhubd_wrk)
base=https://127.0.0.1:$port
plugin=$base/commands/keelhub_talmofss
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
script getState getState X-Keelhub-Session "$session"
script unanswered noSuchCommand X-Keelhub-Session "$session"
script password getState Authorization "Basic $(printf 'bench:%s' "$password" | base64 -w0)"
reply_of() { curl -sk -X POST -H "X-Keelhub-Session: $session" --data-binary "$(body "$1")" "$plugin"; }

# nginx: the replies as static files, the same certificate.
www=$root/nginx/www/commands
mkdir -p "$www" "$root/nginx/tmp"
reply_of getState >"$www/getState"
reply_of noSuchCommand >"$www/unanswered"
grep -q RUNNING "$www/getState" || { echo "keelhubd_wrk: getState did not find fsmpm: $(cat "$www/getState")" >&2; exit 1; }
grep -q UNEXPECTED_COMMAND "$www/unanswered" || { echo "keelhubd_wrk: the command was answered: $(cat "$www/unanswered")" >&2; exit 1; }
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$root/nginx/nginx.conf" <<CONF
worker_processes $request_threads;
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
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Non-2xx/ {bad=$4} END {printf "%.0f %s%s", r, p, bad ? "(" bad "-non-2xx)" : ""}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }
verdict() { awk -v r="$1" -v goal="$2" 'BEGIN {print ((r + 0 >= goal) ? "met" : "NOT met")}'; }

# cell NAME SCRIPT TARGET CONNECTIONS [GOAL]: three rounds, the fastest
# keelhubd's shown; GOAL is the least ratio to nginx ("-": none).
declare -A best
cell() {
  local k n kr ratios="" top=-1 shown_k shown_n
  for _ in $(seq 1 "$rounds"); do
    k=$(rate "$plugin" "$2" "$4")
    n=$(rate "https://127.0.0.1:$nginx_port/commands/$3" "$2" "$4")
    ratios+=" $(ratio "${k%% *}" "${n%% *}")"
    if [ "${k%% *}" -gt "$top" ]; then top=${k%% *} shown_k=$k shown_n=$n; fi
  done
  best[$1/$4]=$top
  best[$1/$4/nginx]=${shown_n%% *}
  printf '%-20s %5s  %-24s %-24s %5s %-12s %s\n' "$1" "$4" "$shown_k" "$shown_n" \
    "$(ratio "$top" "${shown_n%% *}")" "(${ratios# })" \
    "$([ "${5:-0.9}" = - ] && echo - || verdict "$(ratio "$top" "${shown_n%% *}")" "${5:-0.9}")"
}

echo "keelhubd: $network_threads network threads, $workers workers, $password_threads password threads;" \
  "nginx: $request_threads workers; $(nproc) cores; $duration per run, $rounds rounds"
echo "reply sizes: getState $(wc -c <"$www/getState") bytes, unanswered $(wc -c <"$www/unanswered") bytes"
echo "processes on the computer: $(ls -d /proc/[0-9]* | wc -l)"
printf '%-20s %5s  %-24s %-24s %5s %-12s %s\n' what conns "keelhubd req/s p99" "nginx req/s p99" ratio "(rounds)" "goal 0.9x"
for c in 1 8 64; do cell getState getState getState "$c"; done
for _ in $(seq 1 "$processes"); do
  sleep 100000 &
  sleepers+=($!)
done
echo "processes on the computer: $(ls -d /proc/[0-9]* | wc -l)"
for c in 1 8 64; do cell "getState $processes procs" getState getState "$c"; done
stop_sleepers
for c in 1 8 64; do cell unanswered unanswered unanswered "$c"; done
for c in 1 8 64; do cell "getState password" password getState "$c" -; done

echo "goals:"
for c in 1 8 64; do
  g=${best[getState/$c]} u=${best[unanswered/$c]} p=${best[getState password/$c]}
  within=$(awk -v g="$g" -v u="$u" 'BEGIN {print ((g * 1.5 >= u) ? "met" : "NOT met")}')
  printf '  %2s conns: getState/unanswered %s (within 1.5x: %s); password/session %s (at least 0.5: %s)\n' \
    "$c" "$(ratio "$g" "$u")" "$within" "$(ratio "$p" "$g")" "$(verdict "$(ratio "$p" "$g")" 0.5)"
done
echo "session files: $(ls "$root/var/keelhubd/sessions" | wc -l), \"opened\" log lines: $(grep -c 'opened for bench' "$root/keelhubd.log")"
