#!/usr/bin/env bash
# The web console's two targets: the served files' compressed size (under
# 300 KB), and the SAN page's first full view on a test bed of N computers
# (default 16), from the login click to the last computer drawn, in headless
# Chromium on the console namespace (tests/console/console_browser_tests, R
# runs on fresh test beds).
#
#   bench/console/console_bench.sh [--build DIR] [--runs R] [N]
#
# Needs root for the test bed. Prints
#   served: 33422 bytes compressed (app.css.gz 1365, app.js.gz 31604, ...)
#   N=16 first full view: 750 ms after the login click (runs: ...); 300 ms on a later visit (runs: ...)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KEELHUB_BUILD:-$here/build-debug}
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
n=${1:-16}
web=$build/webroot
[ -f "$web/index.html" ] || { echo "console_bench: $web has no console; build first" >&2; exit 1; }

total=0
parts=()
for f in "$web"/*; do
  case $f in *.gz) continue ;; esac
  served=$f
  [ -f "$f.gz" ] && served=$f.gz
  size=$(stat -c %s "$served")
  total=$((total + size))
  parts+=("$(basename "$served") $size")
done
echo "served: $total bytes compressed ($(IFS=,; echo "${parts[*]}" | sed 's/,/, /g'))"

times=()
again=()
for ((i = 1; i <= runs; i++)); do
  rc=0
  out=$(CONSOLE_COMPUTERS=$n "$build/bin/console_browser_tests" 2>&1) || rc=$?
  [ $rc -eq 0 ] || { echo "$out" | tail -20 >&2; exit 1; }
  times+=("$(echo "$out" | sed -n 's/.*fully drawn \([0-9]*\) ms after the login.*/\1/p')")
  again+=("$(echo "$out" | sed -n 's/.*, \([0-9]*\) ms after a later click.*/\1/p')")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
echo "N=$n first full view: $(median "${times[@]}") ms after the login click (runs: ${times[*]}); $(median "${again[@]}") ms on a later visit (runs: ${again[*]})"
