#!/usr/bin/env bash
# cmake --install into a scratch DESTDIR: every file in its place, run paths
# relative (no build directory in any RUNPATH), and the installed programs
# run from there with nothing but their run paths to find their libraries.
# install_layout_test.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null

for f in usr/sbin/keelhubd usr/bin/keelhubctl usr/bin/kzfail \
         usr/lib/keelhubd/libkeelhubcommon.so usr/lib/keelhubd/libkeelhub_platform.so \
         usr/lib/keelhubd/libtalmocommon.so \
         usr/share/keelhubd/bundles/keelhub_talmofss.bundle/keelhub_talmofss.so \
         usr/share/keelhubd/bundles/keelhub_talmofss.bundle/Resources/Localizable.plist \
         lib/systemd/system/keelhubd.service etc/pam.d/keelhubd \
         usr/share/man/man8/keelhubd.8 usr/share/man/man1/keelhubctl.1 \
         usr/share/bash-completion/completions/keelhubctl usr/share/doc/vorn/ADMIN.md; do
  [ -e "$dest/$f" ] || fail "$f is not installed"
done
# Nothing of the tests or the simulator is installed.
! find "$dest" -name '*hosttest*' -o -name fsmpm -o -name '*_tests' | grep -q . || fail "test files installed"

while IFS= read -r elf; do
  runpath=$(readelf -d "$elf" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ -n "$runpath" ] || fail "$elf has no RUNPATH"
  case "$runpath" in
    *"$(cd "$build" && pwd)"*|*/build*) fail "$elf keeps the build directory in its RUNPATH: $runpath" ;;
  esac
  case "$runpath" in '$ORIGIN'*) ;; *) fail "$elf has a RUNPATH not relative to itself: $runpath" ;; esac
done < <(find "$dest" -type f \( -name '*.so' -o -path '*/bin/*' -o -path '*/sbin/*' \))

# The unit starts what is installed.
grep -qx 'ExecStart=/usr/sbin/keelhubd --foreground' "$dest/lib/systemd/system/keelhubd.service" ||
  fail "the unit does not start /usr/sbin/keelhubd"
# The man pages carry the options of --help.
grep -q -- 'admin\\-group\|admin-group' "$dest/usr/share/man/man8/keelhubd.8" || fail "keelhubd.8 lacks --admin-group"
grep -q -- 'no\\-session\\-cache\|no-session-cache' "$dest/usr/share/man/man1/keelhubctl.1" ||
  fail "keelhubctl.1 lacks --no-session-cache"

# Installed programs run, finding their libraries through their run paths.
for p in usr/sbin/keelhubd usr/bin/keelhubctl usr/bin/kzfail; do
  out=$(env -u LD_LIBRARY_PATH "$dest/$p" --version) || fail "$p does not run from the installation"
  [ "$out" = "$(basename "$p") (Vorn) $(sed -n 's/^#define KEELHUB_VERSION "\(.*\)"/\1/p' "$build/generated/platform/version.h")" ] ||
    fail "$p --version says '$out'"
done
# keelhubctl reads the installed bundle's command table.
KEELHUB_ROOT=$dest env -u LD_LIBRARY_PATH "$dest/usr/bin/keelhubctl" commands --names talmofss | grep -qx getState ||
  fail "keelhubctl commands does not read the installed bundle"
# Completion offers the plug-ins and their commands.
bash -c "source '$dest/usr/share/bash-completion/completions/keelhubctl'
  export PATH='$dest/usr/bin':\$PATH KEELHUB_ROOT='$dest'
  COMP_WORDS=(keelhubctl talmofss getSt); COMP_CWORD=2; _keelhubctl; printf '%s\n' \"\${COMPREPLY[@]}\"" |
  grep -qx getState || fail "completion does not offer getState"
echo "install layout: ok"
