#!/usr/bin/env bash
# scripts/build, scripts/fuzz and scripts/tidy, copied into a scratch tree and
# run with stand-ins for cmake and the clang-tidy runner on PATH: a configure
# that failed is tried again on the next run and its messages are shown, a
# configured folder is only built, a runner that fails is no clean result, and
# a fuzz program's finding neither stops the others nor goes unnamed.
# scripts_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$scratch/tree
bin=$scratch/bin
mkdir -p "$tree/scripts" "$tree/fuzz/corpus/sample" "$bin"
cp "$src/scripts/build" "$src/scripts/fuzz" "$src/scripts/tidy" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
chmod +x "$tree/scripts/setup"
touch "$tree/fuzz/sample_fuzz.cpp"

# cmake: a configure (-B DIR) leaves CMakeCache.txt as the real one does, and
# build.ninja only when it succeeds (unless $scratch/configure-fails exists);
# a build (--build DIR) needs build.ninja and makes each --target a program
# (one that does nothing, unless the test put another there).
# Every call is a line of $scratch/calls.
cat >"$bin/cmake" <<STUB
#!/usr/bin/env bash
log=$scratch/calls
dir=
build=0
targets=()
while [ \$# -gt 0 ]; do
  case "\$1" in
    -B) dir=\$2; shift ;;
    --build) build=1; dir=\$2; shift ;;
    --target) targets+=("\$2"); shift ;;
  esac
  shift
done
if [ \$build = 1 ]; then
  echo "build \$dir" >>"\$log"
  [ -f "\$dir/build.ninja" ] || { echo "ninja: error: loading 'build.ninja': No such file or directory" >&2; exit 1; }
  mkdir -p "\$dir/bin"
  for t in "\${targets[@]}"; do
    [ -e "\$dir/bin/\$t" ] || { printf '#!/bin/sh\nexit 0\n' >"\$dir/bin/\$t"; chmod +x "\$dir/bin/\$t"; }
  done
  exit 0
fi
echo "configure \$dir" >>"\$log"
mkdir -p "\$dir"
touch "\$dir/CMakeCache.txt"
if [ -e $scratch/configure-fails ]; then
  echo "CMake Error at CMakeLists.txt:9 (find_package): Could not find a package named Stand-in" >&2
  echo "-- Configuring incomplete, errors occurred!"
  exit 1
fi
touch "\$dir/build.ninja"
echo '[]' >"\$dir/compile_commands.json"
STUB
# The runner does what $scratch/runner says: "clean", "finding" or "crash".
cat >"$bin/run-clang-tidy-16" <<STUB
#!/bin/sh
case "\$(cat $scratch/runner)" in
  clean) exit 0 ;;
  finding) echo "$tree/common/a.cpp:1:1: warning: stand-in finding [misc-stand-in]"; exit 1 ;;
  crash) echo "Segmentation fault (core dumped)" >&2; exit 139 ;;
esac
STUB
printf '#!/bin/sh\nexit 0\n' >"$bin/clang-tidy-16"
chmod +x "$bin/cmake" "$bin/run-clang-tidy-16" "$bin/clang-tidy-16"
export PATH="$bin:$PATH"

calls() { cat "$scratch/calls" 2>/dev/null | tr '\n' ';'; }

# script, its arguments and the build folder it uses (relative to the tree).
for run in "build --debug --dir out|out" "fuzz sample 1|build-fuzz"; do
  IFS='|' read -r command folder <<<"$run"
  name=${command%% *}
  rm -rf "$tree/$folder" "$scratch/calls"
  touch "$scratch/configure-fails"
  # Two runs with a configure that fails: each tries it and shows why.
  for attempt in 1 2; do
    set +e
    output=$(cd "$tree" && ./scripts/$command 2>&1)
    status=$?
    set -e
    [ $status -ne 0 ] || fail "$name: run $attempt succeeded with a failed configure"
    case "$output" in *"Could not find a package named Stand-in"*) ;; *) fail "$name: run $attempt does not show the configure error: $output" ;; esac
    case "$output" in *"Configuring incomplete"*) ;; *) fail "$name: run $attempt hides cmake's own output: $output" ;; esac
  done
  [ "$(calls)" = "configure $folder;configure $folder;" ] ||
    fail "$name: a failed configure was not tried again (calls: $(calls))"
  # Once the configure succeeds the folder is built, and later runs only build.
  rm "$scratch/configure-fails" "$scratch/calls"
  (cd "$tree" && ./scripts/$command >/dev/null 2>&1) || fail "$name: failed after a configure that succeeded"
  (cd "$tree" && ./scripts/$command >/dev/null 2>&1) || fail "$name: failed in a configured folder"
  case "$(calls)" in
    "configure $folder;build $folder;build $folder;") ;;
    *) fail "$name: expected one configure then two builds (calls: $(calls))" ;;
  esac
done

# fuzz: stand-in programs, each told apart by what it does with its
# arguments (-artifact_prefix=DIR/ and the corpus folder, last). "crashes"
# leaves an input behind as libFuzzer does and fails, "hangs" fails with no
# report, "later" (after both, in name order) notes that it ran and which seeds it was given.
mkdir -p "$tree/fuzz/corpus/later"
echo seed >"$tree/fuzz/corpus/later/one"
for program in crashes hangs later; do touch "$tree/fuzz/${program}_fuzz.cpp"; done
mkdir -p "$tree/build-fuzz/bin"
stand_in() {
  cat >"$tree/build-fuzz/bin/$1_fuzz" <<STUB
#!/bin/sh
for a in "\$@"; do
  case "\$a" in -artifact_prefix=*) prefix=\${a#-artifact_prefix=} ;; esac
  corpus=\$a
done
$2
STUB
  chmod +x "$tree/build-fuzz/bin/$1_fuzz"
}
stand_in crashes 'echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"; echo "SUMMARY: AddressSanitizer: heap-buffer-overflow x.cpp:7"; echo boom >"${prefix}crash-da39a3"; exit 1'
stand_in hangs 'exit 70'
stand_in later "echo \"Done 12 runs in 1 second(s)\"; ls \"\$corpus\" >$scratch/later-ran; exit 0"
for jobs in 1 3; do
  rm -f "$scratch/later-ran"
  set +e
  output=$(cd "$tree" && ./scripts/fuzz --jobs $jobs --seconds 1 2>&1)
  status=$?
  set -e
  [ $status -eq 1 ] || fail "fuzz --jobs $jobs: status $status with findings: $output"
  [ "$(cat "$scratch/later-ran" 2>/dev/null)" = one ] || fail "fuzz --jobs $jobs: the program after a finding did not run from its seeds: $output"
  summary=${output##*findings in }
  case "$summary" in
    "2 program(s):"*"crashes: SUMMARY: AddressSanitizer: heap-buffer-overflow x.cpp:7 - build-fuzz/findings/crashes/crash-da39a3"*"hangs: the program failed (status 70) without a report"*) ;;
    *) fail "fuzz --jobs $jobs: the findings are not all named: $output" ;;
  esac
  case "$summary" in *"later:"*) fail "fuzz --jobs $jobs: a clean program is named as a finding: $output" ;; esac
  case "$output" in *"fuzz: later clean after 1s (12 runs)"*) ;; *) fail "fuzz --jobs $jobs: no line for the clean run: $output" ;; esac
done
# Only the clean ones: no findings, status 0.
rm "$tree/fuzz/crashes_fuzz.cpp" "$tree/fuzz/hangs_fuzz.cpp"
output=$(cd "$tree" && ./scripts/fuzz --seconds 1 2>&1) || fail "fuzz: failed without findings: $output"
case "$output" in *"fuzz: no findings"*) ;; *) fail "fuzz: a clean run does not say so: $output" ;; esac

# tidy: a clean run passes, a finding fails, a runner that crashes fails too.
for outcome in clean:0 finding:1 crash:1; do
  echo "${outcome%%:*}" >"$scratch/runner"
  set +e
  output=$(cd "$tree" && ./scripts/tidy --dir tidy-out common 2>&1)
  status=$?
  set -e
  if [ "${outcome#*:}" = 0 ]; then
    [ $status -eq 0 ] || fail "tidy: a clean run failed ($status): $output"
  else
    [ $status -ne 0 ] || fail "tidy: a run whose runner reports '${outcome%%:*}' passed: $output"
  fi
done
case "$output" in *"Segmentation fault"*) ;; *) fail "tidy: the runner's crash is not shown: $output" ;; esac
echo "ok"
