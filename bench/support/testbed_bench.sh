# What the test bed benchmarks (bench/*/*_testbed_bench.sh) share; they
# source this file after setting tb to testbed/testbed.
#
#   testbed_bench_begin NAME PREFIX [PROGRAM:PACKAGE...]
#
# Exits 77 unless run as root and 1 when a PROGRAM is missing (naming its
# PACKAGE); then sets id (PREFIX and the shell's pid: a test bed of the
# run's own) and work (a new directory), both undone when the shell exits.
testbed_bench_begin() {
  local name=$1 prefix=$2 need
  shift 2
  [ "$(id -u)" = 0 ] || { echo "$name: needs root" >&2; exit 77; }
  for need in "$@"; do
    command -v "${need%%:*}" >/dev/null || { echo "$name: ${need#*:} is missing (./scripts/setup)" >&2; exit 1; }
  done
  id=$prefix$$
  work=$(mktemp -d)
  trap testbed_bench_end EXIT
}

testbed_bench_end() {
  "$tb" --id "$id" down >/dev/null 2>&1 || true
  rm -rf "$work"
}

# Milliseconds since the epoch; the median of the numbers on standard input.
now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Milliseconds one keelhubctl run to mdc1 takes, its reply in
# $work/reply.json; fails when the reply is not a success.
timed() {
  local start end
  start=$(now_ms)
  "$tb" --id "$id" ctl mdc1 --json "$@" >"$work/reply.json"
  end=$(now_ms)
  echo $((end - start))
}
