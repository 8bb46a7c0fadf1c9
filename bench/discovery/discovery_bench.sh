#!/usr/bin/env bash
# Discovery on the test bed: for each size N (default 4 16 32), the time
# from `testbed up --computers N` until every computer's registry holds all
# N-1 others, next to the time until avahi-browse, started in every computer
# as `up` returns, has resolved the same N-1 services (the ceiling). Both
# clocks start before `up`; the times after `up` returned are shown too.
# With --split, each size runs a second time with multicast DNS dropped
# between the two halves of the bed (`up --mdns-split N/2`), so that the
# registries can only be completed through the registration with the
# controllers (avahi-browse is not timed then: it never sees the other half).
# The last lines give the ratio of the largest size's registry time to the
# smallest's, per mode.
#
#   bench/discovery/discovery_bench.sh [--build DIR] [--split] [SIZES...]
#
# Needs root. Prints one line per size and mode:
#   N=16 mode=multicast up=2.41s registry=4.02s (after up 1.61s) avahi-browse=3.70s (after up 1.29s) ratio=1.09
#   N=16 mode=split up=2.40s registry=4.50s (after up 2.10s)
#   ratio multicast N=32/N=16 registry 1.10 (after up 1.20)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tb=$here/testbed/testbed
build=()
modes=(multicast)
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=(--build "$2"); shift 2 ;;
    --split) modes=(multicast split); shift ;;
    *) break ;;
  esac
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 16 32)
[ "$(id -u)" = 0 ] || { echo "discovery_bench: needs root" >&2; exit 77; }
limit=${DISCOVERY_BENCH_LIMIT:-120}
id=${TESTBED_ID:-disc$$}
work=$(mktemp -d)
cleanup() {
  "$tb" --id "$id" down >/dev/null 2>&1 || true
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

declare -A reg_at reg_after
for n in "${sizes[@]}"; do
 for mode in "${modes[@]}"; do
  controllers=2
  [ "$n" -ge 2 ] || controllers=1
  split=()
  if [ "$mode" = split ]; then
    [ "$n" -ge 2 ] || continue
    split=(--mdns-split $((n / 2)))
  fi
  t0=$(now)
  "$tb" --id "$id" up --computers "$n" --controllers "$controllers" --owner $$ --timeout "$limit" "${build[@]}" \
    "${split[@]}" >"$work/up" 2>"$work/up.err" || { cat "$work/up.err" >&2; exit 1; }
  t_up=$(now)
  names=() addrs=() roots=()
  while read -r name addr root role _; do
    [ "$name" = admin ] && continue
    names+=("$name") addrs+=("$addr") roots+=("$root")
  done <"$work/up"
  if [ "$mode" = multicast ]; then
    for i in "${!names[@]}"; do
      "$tb" --id "$id" exec "${names[$i]}" -- stdbuf -oL avahi-browse -rpk _vornsystem._tcp 2>/dev/null |
        while IFS= read -r line; do printf '%s;%s\n' "$EPOCHREALTIME" "$line"; done >"$work/browse.$i" &
    done
  fi

  registry_done=() browse_done=()
  deadline=$(awk -v t="$t_up" -v l="$limit" 'BEGIN { printf "%.3f", t + l }')
  while :; do
    pending=0
    # One pass over the registries not yet complete: the index of each that
    # holds every other computer's address.
    files=() owns=()
    for i in "${!names[@]}"; do
      [ -z "${registry_done[$i]:-}" ] || continue
      pending=1
      f=${roots[$i]}/var/run/vorn_systems_cache.plist
      [ -f "$f" ] && files+=("$f") && owns+=("$f|$i|${addrs[$i]}")
    done
    if [ ${#files[@]} -gt 0 ]; then
      while read -r i; do registry_done[$i]=$(now); done < <(awk -v want=$((n - 1)) -v all="${addrs[*]}" \
        -v owns="${owns[*]}" '
        function finish() { if (f != "" && c >= want) print index_of[f] }
        BEGIN {
          k = split(all, a, " "); for (x = 1; x <= k; x++) set[a[x]] = 1
          k = split(owns, o, " "); for (x = 1; x <= k; x++) { split(o[x], p, "|"); index_of[p[1]] = p[2]; own[p[1]] = p[3] }
        }
        FNR == 1 { finish(); f = FILENAME; split("", seen); c = 0; grab = 0 }
        grab && match($0, /<string>[^<]*<\/string>/) {
          ad = substr($0, RSTART + 8, RLENGTH - 17)
          if ((ad in set) && ad != own[f] && !(ad in seen)) { seen[ad] = 1; c++ }
        }
        { grab = 0 }
        /<key>IPv4Address<\/key>/ { grab = 1 }
        END { finish() }' "${files[@]}" 2>/dev/null)
      pending=0
      for i in "${!names[@]}"; do [ -n "${registry_done[$i]:-}" ] || pending=1; done
    fi
    if [ "$mode" = multicast ]; then
      for i in "${!names[@]}"; do
        [ -z "${browse_done[$i]:-}" ] || continue
        # The time of the resolved line that completed the others' addresses.
        t=$(awk -F';' -v own="${addrs[$i]}" -v want=$((n - 1)) '
              $2 == "=" && $9 != own && !($9 in seen) { seen[$9] = 1; if (++count == want) { print $1; exit } }
            ' "$work/browse.$i" || true)
        if [ -n "$t" ]; then browse_done[$i]=$t; else pending=1; fi
      done
    fi
    [ $pending = 0 ] && break
    if awk -v d="$deadline" -v t="$(now)" 'BEGIN { exit !(t > d) }'; then
      missing=0
      for i in "${!names[@]}"; do [ -n "${registry_done[$i]:-}" ] || missing=$((missing + 1)); done
      echo "discovery_bench: N=$n mode=$mode: $missing registries (or avahi-browse) not complete within ${limit}s" >&2
      break
    fi
    sleep 0.2
  done
  last() { printf '%s\n' "$@" | sort -n | tail -1; }
  # An incomplete registry counts as complete now (the line above says so).
  for i in "${!names[@]}"; do [ -n "${registry_done[$i]:-}" ] || registry_done[$i]=$(now); done
  reg=$(last "${registry_done[@]}")
  r_all=$(elapsed "$t0" "$reg")
  reg_at[$mode.$n]=$r_all
  reg_after[$mode.$n]=$(elapsed "$t_up" "$reg")
  line="N=$n mode=$mode up=$(elapsed "$t0" "$t_up")s registry=${r_all}s (after up $(elapsed "$t_up" "$reg")s)"
  if [ "$mode" = multicast ]; then
    for i in "${!names[@]}"; do [ -n "${browse_done[$i]:-}" ] || browse_done[$i]=$(now); done
    brw=$(last "${browse_done[@]}")
    b_all=$(elapsed "$t0" "$brw")
    ratio=$(awk -v r="$r_all" -v b="$b_all" 'BEGIN { printf "%.2f", (b > 0 ? r / b : 0) }')
    line+=" avahi-browse=${b_all}s (after up $(elapsed "$t_up" "$brw")s) ratio=$ratio"
  fi
  echo "$line"
  jobs -p | xargs -r kill 2>/dev/null || true
  "$tb" --id "$id" down >/dev/null 2>&1
  wait 2>/dev/null || true
 done
done
if [ ${#sizes[@]} -ge 2 ]; then
  small=${sizes[0]} large=${sizes[${#sizes[@]} - 1]}
  for mode in "${modes[@]}"; do
    [ -n "${reg_at[$mode.$small]:-}" ] && [ -n "${reg_at[$mode.$large]:-}" ] || continue
    awk -v m="$mode" -v s="$small" -v l="$large" -v a="${reg_at[$mode.$small]}" -v b="${reg_at[$mode.$large]}" \
      -v c="${reg_after[$mode.$small]}" -v d="${reg_after[$mode.$large]}" \
      'BEGIN { printf "ratio %s N=%s/N=%s registry %.2f (after up %.2f)\n", m, l, s, (a > 0 ? b / a : 0), (c > 0 ? d / c : 0) }'
  done
fi
