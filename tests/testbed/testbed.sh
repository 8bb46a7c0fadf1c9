# The test bed for end-to-end tests written in bash: source this file.
#
#   . tests/testbed/testbed.sh
#   tb_require_root                 # without root: "skipped", exit 77
#   tb_up --computers 3 [--controllers K] [--second-network] ...
#                                   # starts a SAN; torn down when the test exits
#   tb_exec NAME CMD...             # inside one computer
#   tb_console CMD...               # in the console namespace on the bridge
#   tb_ctl TARGET ARGS...           # keelhubctl to TARGET as the test admin
#   tb_addr NAME, tb_root NAME, tb_role NAME
#   tb_require DAEMON               # exit 77 when the computers lack it (not built)
#   tb_wait SECONDS CMD...          # polls CMD until it succeeds
#   tb_down                         # tears down now (else at exit)
#
# After tb_up: TB_ID, TB_DIR, TB_NAMES (array), TB_ADMIN_USER,
# TB_ADMIN_PASSWORD, TB_ADMIN_PASSWORD_FILE. Any other `testbed` command:
# tb COMMAND ARGS... (cut, reconnect, stop, start, restart, status, pids).
# Register tests with ctest's SKIP_RETURN_CODE 77. KEELHUB_BUILD names the
# build to take the programs from.

TB_PROGRAM=${TB_PROGRAM:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/testbed/testbed}
TB_ID=${TB_ID:-s$$}
TB_DIR=${TESTBED_BASE:-/tmp/kbtb}/$TB_ID
TB_NAMES=()
declare -A TB_ADDR_OF TB_ROOT_OF TB_ROLE_OF

tb_skip() {
  echo "SKIPPED: $*"
  exit 77
}

tb_require_root() {
  [ "$(id -u)" -eq 0 ] || tb_skip "needs root (network namespaces, mounts)"
}

tb() { "$TB_PROGRAM" --quiet --id "$TB_ID" "$@"; }

tb_up() {
  local out rc line name addr root role
  local build=()
  [ -n "${KEELHUB_BUILD:-}" ] && build=(--build "$KEELHUB_BUILD")
  trap tb_down EXIT
  rc=0
  out=$(tb up "${build[@]}" --owner $$ "$@") || rc=$?
  [ $rc -eq 77 ] && tb_skip "needs root (network namespaces, mounts)"
  if [ $rc -ne 0 ]; then
    echo "tb_up: testbed up failed ($rc)" >&2
    return $rc
  fi
  TB_NAMES=()
  while read -r line; do
    set -- $line
    if [ "$1" = admin ]; then
      TB_ADMIN_USER=$2
      TB_ADMIN_PASSWORD=$3
      TB_ADMIN_PASSWORD_FILE=$TB_DIR/admin.password
    else
      TB_NAMES+=("$1")
      TB_ADDR_OF[$1]=$2
      TB_ROOT_OF[$1]=$3
      TB_ROLE_OF[$1]=$4
    fi
  done <<<"$out"
}

tb_down() { tb down; }
tb_exec() {
  local name=$1
  shift
  tb exec "$name" -- "$@"
}
tb_console() { tb console -- "$@"; }
tb_ctl() { tb ctl "$@"; }
tb_addr() { echo "${TB_ADDR_OF[$1]}"; }
tb_root() { echo "${TB_ROOT_OF[$1]}"; }
tb_role() { echo "${TB_ROLE_OF[$1]}"; }

tb_has() {
  local name
  for name in "${TB_NAMES[@]}"; do
    grep -qw -- "$1" "$TB_DIR/$name/ready" 2>/dev/null || return 1
  done
  [ ${#TB_NAMES[@]} -gt 0 ]
}

tb_require() { tb_has "$1" || tb_skip "$1 is not built: not tested"; }

tb_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
