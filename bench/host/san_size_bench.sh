#!/usr/bin/env bash
# What a computer pays for the size of its SAN, on the test bed: for each
# size N (default 4 32 128), N computers (2 controllers); once mdc1's
# registry stops growing (every computer known, or no new one for SETTLE
# seconds), from the console R fan-outs with credentials
# ("getComputersProperties" to mdc1, after one that saves the sessions) and
# R "readSettings"; then, after QUIET seconds without requests, keelhubd's
# resident memory (VmRSS) on mdc1 and the median over every computer.
#
#   bench/host/san_size_bench.sh [--build DIR] [--runs R] [--settle S] [--quiet S] [SIZES...]
#
# Needs root and jq. One line per size (medians of R runs, wall time of
# keelhubctl from the console), then the comparisons with their goals:
#   N=32 known=32 fanout=71ms read=305ms rss-mdc1=26640kB rss-median=26012kB
#   resident at rest, mdc1: 128 vs 4: +1890 kB (goal: within 5120 kB) met
#   fan-out with credentials: 128 vs 32: 1.21x (goal: within 1.5x) met
# The largest size is compared with the smallest for memory and with the
# one before it for time.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tb=$here/testbed/testbed
build=()
runs=7
settle=20
quiet=10
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=(--build "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --quiet) quiet=$2; shift 2 ;;
    *) break ;;
  esac
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 32 128)
. "$here/bench/support/testbed_bench.sh"
testbed_bench_begin san_size_bench ssb jq:jq

known() {
  "$tb" --id "$id" ctl mdc1 --json keelhub_talmofss readSettings 2>/dev/null |
    jq '[.configuration.Computers[]? | select(.properties)] | length' 2>/dev/null || echo 0
}
# VmRSS in kB of the keelhubd whose root is $1.
rss_of() {
  local pid
  pid=$(pgrep -f "keelhubd --root $1 " | head -1)
  awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"
}

declare -A K F R M A
for n in "${sizes[@]}"; do
  lines=$("$tb" --id "$id" --quiet up --computers "$n" --controllers 2 "${build[@]}" --timeout 300)
  count=0 last=0 since=$(now_ms)
  while :; do
    count=$(known)
    [ "${count:-0}" -gt "$last" ] && { last=$count; since=$(now_ms); }
    [ "${count:-0}" -ge "$n" ] && break
    [ $(($(now_ms) - since)) -ge $((settle * 1000)) ] && break
    sleep 1
  done
  timed keelhub_talmofss getComputersProperties >/dev/null
  for _ in $(seq "$runs"); do timed keelhub_talmofss getComputersProperties; done >"$work/fanout.ms"
  for _ in $(seq "$runs"); do timed keelhub_talmofss readSettings; done >"$work/read.ms"
  sleep "$quiet"
  root1=$(awk '$1 == "mdc1" { print $3 }' <<<"$lines")
  for root in $(awk '$4 == "CONTROLLER" || $4 == "CLIENT" { print $3 }' <<<"$lines"); do rss_of "$root"; done >"$work/rss"
  K[$n]=$count F[$n]=$(median <"$work/fanout.ms") R[$n]=$(median <"$work/read.ms")
  M[$n]=$(rss_of "$root1") A[$n]=$(median <"$work/rss")
  echo "N=$n known=${K[$n]} fanout=${F[$n]}ms read=${R[$n]}ms rss-mdc1=${M[$n]}kB rss-median=${A[$n]}kB"
  "$tb" --id "$id" down >/dev/null
done

[ ${#sizes[@]} -ge 2 ] || exit 0
mapfile -t sorted < <(printf '%s\n' "${sizes[@]}" | sort -n)
small=${sorted[0]} base=${sorted[-2]} large=${sorted[-1]}
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
for which in mdc1 median; do
  if [ $which = mdc1 ]; then a=${M[$large]} b=${M[$small]}; else a=${A[$large]} b=${A[$small]}; fi
  d=$((a - b))
  echo "resident at rest, $which: $large vs $small: $([ $d -ge 0 ] && echo +)$d kB (goal: within 5120 kB) $(verdict $((d <= 5120)))"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= 1.5 * b) ? 1 : 0 }'; }
echo "fan-out with credentials: $large vs $base: $(ratio "${F[$large]}" "${F[$base]}")x (goal: within 1.5x) $(verdict "$(within "${F[$large]}" "${F[$base]}")")"
echo "readSettings: $large vs $base: $(ratio "${R[$large]}" "${R[$base]}")x (goal: within 1.5x) $(verdict "$(within "${R[$large]}" "${R[$base]}")")"
