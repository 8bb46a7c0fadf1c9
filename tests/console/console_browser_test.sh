#!/usr/bin/env bash
# The web console in headless Chromium against keelhubd on the test bed:
# a SAN of CONSOLE_COMPUTERS computers (4; two controllers) with one volume,
# driven by console_browser.mjs from the console namespace. Screenshots of
# each page go to ARTIFACTS (build/test-artifacts/console).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../testbed/testbed.sh"

tb_require_root
build=${KEELHUB_BUILD:?KEELHUB_BUILD names the build}
modules=$build/web-build/node_modules
command -v chromium >/dev/null || tb_skip "no chromium (scripts/setup installs it)"
[ -d "$modules/playwright-core" ] || tb_skip "no playwright-core in $modules (the web console is not built)"
[ -f "$build/webroot/index.html" ] || tb_skip "the web console is not built"
artifacts=${CONSOLE_ARTIFACTS:-$build/test-artifacts/console}
rm -rf "$artifacts"
mkdir -p "$artifacts"
computers=${CONSOLE_COMPUTERS:-4}

TB_ID=${TB_ID:-web$$}
tb_up --computers "$computers" --controllers 2 --luns 3
tb_require keelhubd
mdc1=$(tb_root mdc1)

volume=
if tb_has fsmpm; then
  # One volume, made with the file system's own tools (as the volume tests do).
  printf 'LUN1 /dev/disk2\nLUN2 /dev/disk3\nLUN3 /dev/disk4\n' >"$mdc1/labels"
  tb_exec mdc1 sh -c '$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzlabel -f $KEELHUB_ROOT/labels' >/dev/null
  for name in "${TB_NAMES[@]}"; do
    cat >"$(tb_root "$name")/Library/Filesystems/Vorn/config/vol1.cfg" <<'CFG'
GlobalSuperUser Yes
FsBlockSize 4K

[DiskType MetaType]
Sectors 64K
SectorSize 512
[DiskType DataType]
Sectors 64K
SectorSize 512

[Disk LUN1]
Status Up
Type MetaType
[Disk LUN2]
Status Up
Type DataType
[Disk LUN3]
Status Up
Type DataType

[StripeGroup MetadataAndJournal]
Status Up
Exclusive Yes
Metadata Yes
Journal Yes
Read Enabled
Write Enabled
StripeBreadth 16
Node LUN1 0
[StripeGroup Fast]
Status Up
Affinity fast
Read Enabled
Write Enabled
StripeBreadth 64
Node LUN2 0
[StripeGroup Archive]
Status Up
Affinity archive
Read Enabled
Write Enabled
StripeBreadth 64
Node LUN3 0
CFG
  done
  for c in mdc1 mdc2; do echo vol1 >"$(tb_root $c)/Library/Filesystems/Vorn/config/fsmlist"; done
  tb_exec mdc1 sh -c '$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzmkfs -F vol1' >/dev/null
  for c in mdc1 mdc2; do tb_exec $c sh -c 'kill -HUP $(cat $KEELHUB_ROOT/var/run/fsmpm.pid)'; done
  volume=vol1
fi
touch "$mdc1/var/log/system.log"
# A user outside the administrators' group, on mdc1.
printf 'guest pass\n' >"$TB_DIR/guest.password"
tb_exec mdc1 sh -c "keelhubd --root \$KEELHUB_ROOT --add-user guest --password-file $TB_DIR/guest.password" >/dev/null

# The runner's half of "the computer goes down": on request, keelhubd of mdc1 stops.
(
  for _ in $(seq 1 3000); do
    if [ -e "$artifacts/down.request" ]; then
      tb stop mdc1 keelhubd || true
      touch "$artifacts/down.done"
      exit 0
    fi
    sleep 0.1
  done
) &
watcher=$!

rc=0
tb_console env CONSOLE_URL="https://$(tb_addr mdc1):311/" CONSOLE_USER="$TB_ADMIN_USER" \
  CONSOLE_PASSWORD="$TB_ADMIN_PASSWORD" CONSOLE_COMPUTERS="$computers" CONSOLE_ROOT="$mdc1" \
  CONSOLE_ARTIFACTS="$artifacts" CONSOLE_VOLUME="$volume" CONSOLE_MODULES="$modules" HOME="$TB_DIR" \
  CONSOLE_MOUNT_ON="$([ -n "$volume" ] && tb_addr client1)" CONSOLE_GUEST=guest CONSOLE_GUEST_PASSWORD="guest pass" \
  node "$here/console_browser.mjs" || rc=$?
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
echo "screenshots: $artifacts"
exit $rc
