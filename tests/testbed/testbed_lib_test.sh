#!/usr/bin/env bash
# The shell library of the test bed, used as a bash end-to-end test uses it;
# and the two ways a test bed ends without `testbed down`: its start
# interrupted, its owner gone. Each leaves nothing behind.
set -euo pipefail
. "$(dirname "$0")/testbed.sh"

tb_require_root

failures=0
check() { # DESCRIPTION CMD...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

# Nothing of test bed ID: no network namespace, no folder, no process of it
# (gone, or a zombie that only waits for the machine's init to reap it).
nothing_left() { # ID [PID...]
  local id=$1 pid state
  shift
  ! ip netns list | grep -q "^kbtb-$id-" || return 1
  [ ! -e "${TESTBED_BASE:-/tmp/kbtb}/$id" ] || return 1
  for pid in "$@"; do
    state=$(sed 's/.*) \([A-Z]\).*/\1/' "/proc/$pid/stat" 2>/dev/null) || continue
    [ "$state" = Z ] || return 1
  done
}

# --- the library ---
tb_up --computers 2 --controllers 1
check "two computers listed" test "${#TB_NAMES[@]}" -eq 2
check "roles" test "$(tb_role mdc1)/$(tb_role client1)" = CONTROLLER/CLIENT
check "admin credentials" test -n "$TB_ADMIN_USER" -a "$(cat "$TB_ADMIN_PASSWORD_FILE")" = "$TB_ADMIN_PASSWORD"
check "host name inside" test "$(tb_exec client1 hostname)" = client1
check "root inside" test "$(tb_exec mdc1 sh -c 'echo $KEELHUB_ROOT')" = "$(tb_root mdc1)"
check "console reaches a computer" tb_console bash -c "exec 3<>/dev/tcp/$(tb_addr client1)/111"
check "a computer reaches another" tb_exec mdc1 bash -c "exec 3<>/dev/tcp/$(tb_addr client1)/111"
check "tb_has rpcbind" tb_has rpcbind
check "tb_has rejects an unknown daemon" bash -c '! grep -qw nosuchd '"$TB_DIR"'/*/ready'
pids=$(tb pids)
tb_down
trap - EXIT
# shellcheck disable=SC2086
check "nothing left after tb_down" nothing_left "$TB_ID" $pids

# --- an interrupted start ---
id=i$$
"$TB_PROGRAM" --quiet --id "$id" up --computers 3 ${KEELHUB_BUILD:+--build "$KEELHUB_BUILD"} \
  >/dev/null 2>&1 &
up=$!
# Interrupt it while its computers are being set up.
tb_wait 20 bash -c "ip netns list | grep -q '^kbtb-$id-\(mdc\|client\)'"
kill -TERM "$up"
rc=0
wait "$up" || rc=$?
check "interrupted start reports failure ($rc)" test "$rc" -ne 0
check "nothing left after an interrupted start" nothing_left "$id"
interrupted=$id

# --- the owner gone ---
id=o$$
sleep 600 &
owner=$!
"$TB_PROGRAM" --quiet --id "$id" up --computers 2 --owner "$owner" \
  ${KEELHUB_BUILD:+--build "$KEELHUB_BUILD"} >/dev/null
pids=$("$TB_PROGRAM" --id "$id" pids)
kill "$owner"
wait "$owner" || true
# shellcheck disable=SC2086
check "nothing left once the owner is gone" tb_wait 10 nothing_left "$id" $pids

# Some seconds on, nothing of the interrupted start has come back either.
check "nothing left later of the interrupted start" nothing_left "$interrupted"

echo "$failures failed"
[ "$failures" -eq 0 ]
