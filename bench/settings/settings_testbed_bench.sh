#!/usr/bin/env bash
# The SAN-wide settings on the test bed: for each size N (default 4 8 16),
# N computers (2 controllers, the rest clients) on fresh LUNs; once mdc1 has
# discovered all of them, from the console: the first "writeSettings" (the
# example request's labels, volume, notifications and SAN name, with N
# computer records), then R writes that change only the SAN's name and R
# "readSettings", each a keelhubctl run with a saved session.
#
#   bench/settings/settings_testbed_bench.sh [--build DIR] [--runs R] [SIZES...]
#
# Needs root and jq. Prints one line per size (medians of R runs, wall time
# of keelhubctl):
#   N=8 first-write=1490ms name-write=930ms read=480ms
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tb=$here/testbed/testbed
build=()
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=(--build "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 8 16)
. "$here/bench/support/testbed_bench.sh"
testbed_bench_begin settings_testbed_bench stb jq:jq


for n in "${sizes[@]}"; do
  lines=$("$tb" --id "$id" up --computers "$n" --controllers 2 --luns 5 "${build[@]}" --timeout 180)
  read -r _ user password < <(grep '^admin ' <<<"$lines")
  for _ in $(seq 120); do
    known=$("$tb" --id "$id" ctl mdc1 --json keelhub_talmofss readSettings 2>/dev/null |
      jq '[.configuration.Computers[]? | select(.properties)] | length' 2>/dev/null || echo 0)
    [ "${known:-0}" -ge "$n" ] && break
    sleep 1
  done
  [ "${known:-0}" -ge "$n" ] || { echo "settings_testbed_bench: mdc1 found $known of $n computers" >&2; exit 1; }
  # The example request with this bed's computers and administrator.
  awk '$4 == "CONTROLLER" || $4 == "CLIENT" { print $1, $2, $4 }' <<<"$lines" |
    jq -R -s --arg u "$user" --arg p "$password" '
      [split("\n")[] | select(length > 0) | split(" ") |
       {ipAddress: .[1], userName: $u, password: $p,
        properties: {role: .[2], failoverPriority: (if .[0] == "mdc2" then 1 else 0 end),
                     hostInterface: {name: "eth0", ipAddress: .[1]}}}]' >"$work/computers.json"
  (umask 077 && jq --slurpfile c "$work/computers.json" '.configuration.Computers = $c[0]' \
    "$here/examples/settings/new-san.json" >"$work/first.json")
  jq '.configuration |= {SANInfo: {name: "renamed"}, Computers: .Computers}' "$work/first.json" >"$work/name.json"

  first=$(timed --request "$work/first.json" keelhub_talmofss)
  [ "$(jq .writeStatus "$work/reply.json")" = 0 ] || { echo "first write: $(jq -c '{writeStatus, writeResults}' "$work/reply.json")" >&2; exit 1; }
  for _ in $(seq "$runs"); do timed --request "$work/name.json" keelhub_talmofss; done >"$work/name.ms"
  for _ in $(seq "$runs"); do timed keelhub_talmofss readSettings; done >"$work/read.ms"
  echo "N=$n first-write=${first}ms name-write=$(median <"$work/name.ms")ms read=$(median <"$work/read.ms")ms"
  "$tb" --id "$id" down >/dev/null
done
