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
         usr/share/man/man8/kzfail.8 usr/share/man/man5/keelhubd-files.5 \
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

# The unit starts what is installed, for this prefix and for the default one.
grep -qx 'ExecStart=/usr/sbin/keelhubd --foreground' "$dest/lib/systemd/system/keelhubd.service" ||
  fail "the unit does not start /usr/sbin/keelhubd"
default=$(mktemp -d)
trap 'rm -rf "$dest" "$default"' EXIT
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$default cmake --install "$build" >/dev/null
grep -qx "ExecStart=$prefix/sbin/keelhubd --foreground" "$default/lib/systemd/system/keelhubd.service" ||
  fail "with the default prefix $prefix the unit says $(grep ExecStart "$default/lib/systemd/system/keelhubd.service")"
[ -x "$default$prefix/sbin/keelhubd" ] || fail "no $prefix/sbin/keelhubd with the default prefix"

# systemd reads the unit without a complaint (its program looked up inside
# the installation), and rates it 5.0 or better.
if command -v systemd-analyze >/dev/null; then
  units=$(mktemp -d)
  trap 'rm -rf "$dest" "$default" "$units"' EXIT
  sed "s|^ExecStart=|ExecStart=$dest|" "$dest/lib/systemd/system/keelhubd.service" >"$units/keelhubd.service"
  verify=$(systemd-analyze verify --man=no "$units/keelhubd.service" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
  score=$(systemd-analyze security --offline=yes "$dest/lib/systemd/system/keelhubd.service" 2>&1 |
    sed -n 's/.*Overall exposure level for keelhubd.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
  awk -v s="$score" 'BEGIN { exit !(s <= 5.0) }' || fail "systemd-analyze security rates the unit $score (over 5.0)"
  echo "unit exposure: $score"
else
  echo "not tested: systemd-analyze (not installed)"
fi

# The man pages: each in its section, with the sections a reader looks for,
# and formatted without a warning.
for page in man1/keelhubctl.1 man8/keelhubd.8 man8/kzfail.8 man5/keelhubd-files.5; do
  file=$dest/usr/share/man/$page
  section=${page##*.}
  head -1 "$file" | grep -Eq "^\.TH [^ ]+ $section " || fail "$page: no .TH line for section $section"
  wanted="NAME SYNOPSIS DESCRIPTION SEE.ALSO"
  case $page in */keelhubd-files.5) wanted="$wanted EXAMPLES" ;; *) wanted="$wanted OPTIONS EXIT.STATUS EXAMPLES" ;; esac
  for heading in $wanted; do grep -q "^\.SH $heading" "$file" || fail "$page has no ${heading/./ } section"; done
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
for page in man8/keelhubd.8 man1/keelhubctl.1; do
  grep -q '^\.SH ENVIRONMENT' "$dest/usr/share/man/$page" || fail "$page has no ENVIRONMENT section"
  grep -q '^\.SH FILES' "$dest/usr/share/man/$page" || fail "$page has no FILES section"
done
# The man pages carry the options of --help.
for option in $("$dest/usr/sbin/keelhubd" --help | grep -o '^ *--[a-z-]*' | tr -d ' '); do
  grep -q -- "${option//-/\\\\-}" "$dest/usr/share/man/man8/keelhubd.8" || fail "keelhubd.8 lacks $option"
done
for option in $(env -u LD_LIBRARY_PATH "$dest/usr/bin/keelhubctl" --help | grep -o '^ *--[a-z-]*' | tr -d ' '); do
  grep -q -- "${option//-/\\\\-}" "$dest/usr/share/man/man1/keelhubctl.1" || fail "keelhubctl.1 lacks $option"
done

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
