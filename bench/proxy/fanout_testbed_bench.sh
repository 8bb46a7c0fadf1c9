#!/usr/bin/env bash
# The fan-out on the test bed: for each size N (default 4 8 16 32), N
# computers (2 controllers) whose links, all but mdc1's, are delayed by the
# same latency (testbed delay: vde hub and wirefilter); then, from the
# console, "getComputersProperties" to mdc1 over all of them next to
# "getRemoteProperties" through mdc1 to one delayed peer, alternating, each
# with the administrator's sessions that a first fan-out saved. Last, one
# computer is cut off and both are timed once more: the fan-out should grow
# by that computer's reachability time-out alone.
#
#   bench/proxy/fanout_testbed_bench.sh [--build DIR] [--delay MS] [--runs R] [--trace DIR] [SIZES...]
#
# --trace DIR turns mdc1's tracing on and keeps its keelhubd log of each
# size as DIR/keelhubd.N.log; bench/proxy/fanout_trace.py reads from it
# where each fan-out spent its time.
#
# Needs root. Prints the round trip to a delayed peer as measured under the
# load of the run, then one line per size:
#   N=16 single=52ms fanout=58ms ratio=1.12 dead-single=5031ms dead-fanout=5070ms
# (medians of R runs; the dead ones are single runs).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tb=$here/testbed/testbed
build=()
delay=20
runs=7
trace=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=(--build "$2"); shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --trace) trace=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) break ;;
  esac
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 8 16 32)
. "$here/bench/support/testbed_bench.sh"
testbed_bench_begin fanout_testbed_bench fob vde_switch:vde2
tbc() { "$tb" --quiet --id "$id" "$@"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The console's side of one size: R alternating runs of both requests,
# each line "fanout MS" or "single MS", then the two with DEAD cut off.
cat >"$work/console.sh" <<'EOF'
set -u
ctl=$1 mdc1=$2 user=$3 pwfile=$4 peer=$5 session=$6 runs=$7 expect=$8
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
call() { "$ctl" --host "$mdc1" --user "$user" --password-file "$pwfile" --output xml keelhub_talmofss "$@"; }
for ((i = 0; i < runs; i++)); do
  t=$(date +%s%N)
  n=$(call getComputersProperties | grep -c '<key>computerName</key>')
  echo "fanout $(ms "$t") $n"
  t=$(date +%s%N)
  n=$(call getRemoteProperties "ipAddress=$peer" userName= "sessionID=$session" | grep -c '<key>computerName</key>')
  echo "single $(ms "$t") $n"
done
EOF

for n in "${sizes[@]}"; do
  tbc up --computers "$n" --controllers 2 --owner $$ --timeout 240 "${build[@]}" >"$work/up" 2>"$work/up.err" ||
    { cat "$work/up.err" >&2; exit 1; }
  names=() addrs=()
  while read -r name addr _; do
    [ "$name" = admin ] && continue
    names+=("$name") addrs+=("$addr")
  done <"$work/up"
  root1=$(awk '$1 == "mdc1" { print $3 }' "$work/up")
  user=$(awk '$1 == "admin" { print $2 }' "$work/up")
  password=$(awk '$1 == "admin" { print $3 }' "$work/up")
  pwfile=/tmp/kbtb/$id/admin.password
  if [ -n "$trace" ]; then
    touch "$root1/var/keelhubd/enable_vorn_logging"
    tbc restart mdc1 keelhubd >/dev/null
  fi
  for ((i = 1; i < n; i++)); do tbc delay "${names[i]}" "$delay"; done
  tbc pin-arp
  # mdc1's registry holds every other computer.
  deadline=$(($(date +%s) + 120))
  until
    held=$(grep -A1 '<key>IPv4Address</key>' "$root1/var/run/vorn_systems_cache.plist" 2>/dev/null |
      grep -c '<string>' || true)
    [ "${held:-0}" -ge $((n - 1)) ]
  do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "N=$n: mdc1 discovered only $held computers" >&2; exit 1; }
    sleep 0.5
  done
  # A first fan-out with the administrator's password for every computer
  # saves their sessions on mdc1.
  {
    echo '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
    echo '<key>command</key><string>getComputersProperties</string><key>computers</key><array>'
    for a in "${addrs[@]}"; do
      echo "<dict><key>ipAddress</key><string>$a</string><key>userName</key><string>$user</string>"
      echo "<key>password</key><string>$password</string></dict>"
    done
    echo '</array></dict></plist>'
  } >"$work/entries.plist"
  chmod 600 "$work/entries.plist"
  tbc ctl mdc1 --output xml --request "$work/entries.plist" keelhub_talmofss >/dev/null
  peer=${addrs[n - 1]}
  session=$(cat "$root1/var/keelhubd/proxied_sessions/$peer")
  ctl=$(awk '$1 == "keelhubctl" { print $2 }' "/tmp/kbtb/$id/state")
  rtt=$(tbc exec mdc1 -- bash -c "s=\$(date +%s%N); exec 3<>/dev/tcp/$peer/111; echo \$(((\$(date +%s%N) - s) / 1000))")
  tbc console -- bash "$work/console.sh" "$ctl" "${addrs[0]}" "$user" "$pwfile" "$peer" "$session" "$runs" "$n" \
    >"$work/times.$n"
  bad=$(awk -v n="$n" '($1 == "fanout" && $3 != n) || ($1 == "single" && $3 != 1)' "$work/times.$n")
  [ -z "$bad" ] || { echo "N=$n: incomplete replies: $bad" >&2; exit 1; }
  single=$(awk '$1 == "single" { print $2 }' "$work/times.$n" | median)
  fanout=$(awk '$1 == "fanout" { print $2 }' "$work/times.$n" | median)

  # One computer cut off: the fan-out waits for its reachability time-out once.
  tbc cut "${names[n - 1]}"
  tbc console -- bash "$work/console.sh" "$ctl" "${addrs[0]}" "$user" "$pwfile" "$peer" "$session" 1 "$n" \
    >"$work/dead.$n"
  dead_fanout=$(awk '$1 == "fanout" { print $2 }' "$work/dead.$n")
  dead_single=$(awk '$1 == "single" { print $2 }' "$work/dead.$n")
  printf 'N=%d rtt=%.1fms single=%dms fanout=%dms ratio=%s dead-single=%dms dead-fanout=%dms\n' \
    "$n" "$(awk -v u="$rtt" 'BEGIN { print u / 1000 }')" "$single" "$fanout" \
    "$(awk -v a="$fanout" -v b="$single" 'BEGIN { printf "%.2f", a / b }')" "$dead_single" "$dead_fanout"
  [ -z "$trace" ] || cp "/tmp/kbtb/$id/mdc1/log/keelhubd.log" "$trace/keelhubd.$n.log"
  tbc down >/dev/null 2>&1
done
