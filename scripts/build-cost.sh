#!/usr/bin/env bash
# What a clean build and test run of scripts/test.sh costs, in CPU seconds.
# Not part of CI: run it before and after a change to the build (docs/BUILD.md).
#
#   scripts/build-cost.sh [BUILD_DIR]   (default: a fresh directory under /tmp)
#
# Configures and builds the test tree exactly as scripts/test.sh does, with no
# compiler cache, into a scratch directory, recording the user+system CPU of
# every compile and link command; then runs the tests under /usr/bin/time.
# Prints total compile, link and test CPU, the estimated wall time on 2 idle
# cores (CPU / 2), and the 20 costliest translation units, each with the
# directly included header that pulls in the most headers (from g++ -H).
# TSAN=1 measures the ThreadSanitizer job (scripts/tsan.sh) the same way: its
# configuration, its target and its tests only; SCHEMA_CODE_FROM=<main test
# build directory> as scripts/test.sh runs it.
# JOBS (default 3) only changes the wall time, not the CPU figures. CPU time
# taken with many jobs on a busy machine runs well above what the same work
# costs on two idle cores; PIN=0,1 JOBS=2 pins the build and the tests to
# those cores (taskset), so the wall times are the budget's own figure.
#
# Internal use: scripts/build-cost.sh --measure <log> <kind> <command...> runs
# one compile or link command and appends "<kind> <cpu seconds> <output>" to
# <log>; the build uses it as its compiler and linker launcher.
set -euo pipefail

if [[ ${1:-} == --measure ]]; then
  log=$2 kind=$3
  shift 3
  out=-
  args=("$@")
  for ((i = 0; i < ${#args[@]} - 1; i++)); do
    if [[ ${args[i]} == -o ]]; then out=${args[i + 1]}; fi
  done
  times=$(mktemp)
  status=0
  /usr/bin/time -f '%U %S' -o "$times" "$@" || status=$?
  read -r user sys < <(tail -n 1 "$times")
  rm -f "$times"
  printf '%s %s %s\n' "$kind" "$(echo "$user + $sys" | bc)" "$out" >>"$log"
  exit "$status"
fi

cd "$(dirname "$0")/.."
root=$PWD
BUILD_DIR=${1:-$(mktemp -d /tmp/prendix-cost.XXXXXX)}
JOBS=${JOBS:-3}
log=$BUILD_DIR/cost.log
mkdir -p "$BUILD_DIR"
: >"$log"
export CCACHE_DISABLE=1
# As the test command builds (glibc's malloc on huge pages).
source scripts/huge-pages.sh
launcher="$root/scripts/build-cost.sh;--measure;$log"

# The arguments scripts/test.sh (or scripts/tsan.sh) configures with, plus the
# measuring launchers.
targets=()
ctest_args=()
if [[ -n ${TSAN:-} ]]; then
  mapfile -t config < <(scripts/tsan.sh --print-cmake-args)
  # The job's target and its tests, labelled in its build.
  targets=(--target prendix_concurrent_tests)
  ctest_args=(-L '^concurrent$')
  # As scripts/test.sh runs the job: linking its build's schema code.
  if [[ -n ${SCHEMA_CODE_FROM:-} ]]; then config+=("-DPRENDIX_SCHEMA_CODE_FROM=$SCHEMA_CODE_FROM"); fi
  # As scripts/tsan.sh runs them: with its suppressions (races inside the
  # uninstrumented HTTP server library of the tests otherwise fail a run now
  # and then).
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
  export GTEST_FILTER='*Concurrent*'
else
  mapfile -t config < <(scripts/test.sh --print-cmake-args)
fi
cmake -S . -B "$BUILD_DIR" "${config[@]}" \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher;compile" "-DCMAKE_C_COMPILER_LAUNCHER=$launcher;compile" \
  "-DCMAKE_CXX_LINKER_LAUNCHER=$launcher;link" "-DCMAKE_C_LINKER_LAUNCHER=$launcher;link" >/dev/null

pin=()
if [[ -n ${PIN:-} ]]; then pin=(taskset -c "$PIN"); fi
start=$(date +%s)
/usr/bin/time -f '%U %S %e' -o "$BUILD_DIR/build.time" "${pin[@]}" cmake --build "$BUILD_DIR" -j "$JOBS" "${targets[@]}" >"$BUILD_DIR/build.out"
build_wall=$(($(date +%s) - start))

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# As scripts/test.sh: no stack trace, so a report halts the test at once.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=0:halt_on_error=1}
test_status=0
(cd "$BUILD_DIR" && /usr/bin/time -f '%U %S %e' -o test.time "${pin[@]}" ctest -j "$JOBS" --timeout 600 "${ctest_args[@]}" >test.out 2>&1) || test_status=$?

sum() { awk -v k="$1" '$1 == k { s += $2; n++ } END { printf "%.0f %d\n", s, n }' "$log"; }
read -r compile_cpu compile_n < <(sum compile)
read -r link_cpu link_n < <(sum link)
read -r build_user build_sys _ <"$BUILD_DIR/build.time"
read -r test_user test_sys test_wall <"$BUILD_DIR/test.time"
build_cpu=$(echo "$build_user + $build_sys" | bc)
test_cpu=$(echo "$test_user + $test_sys" | bc)
tests=$(grep -c 'Test *#' "$BUILD_DIR/test.out" || true)

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)   jobs: $JOBS   build dir: $BUILD_DIR"
printf 'compile        %6.0f CPU s  (%d commands)\n' "$compile_cpu" "$compile_n"
printf 'link           %6.0f CPU s  (%d commands)\n' "$link_cpu" "$link_n"
printf 'whole build    %6.0f CPU s  (user %s, sys %s; protoc and the rest included; wall %d s)\n' \
  "$build_cpu" "$build_user" "$build_sys" "$build_wall"
printf 'tests          %6.0f CPU s  (user %s, sys %s; %d CTest tests; wall %s s)\n' \
  "$test_cpu" "$test_user" "$test_sys" "$tests" "$test_wall"
printf 'estimate on 2 idle cores: %.1f min (build + tests CPU / 2)\n' \
  "$(echo "($build_cpu + $test_cpu) / 120" | bc -l)"
if ((test_status != 0)); then echo "tests FAILED (see $BUILD_DIR/test.out)"; fi

echo
echo "costliest translation units (CPU s, then the included header that pulls in most headers):"
awk '$1 == "compile" { print $2, $3 }' "$log" | sort -rn | head -20 | while read -r cpu obj; do
  header=$(python3 - "$BUILD_DIR" "$obj" <<'EOF'
import json, shlex, subprocess, sys
build, obj = sys.argv[1], sys.argv[2]
for entry in json.load(open(f"{build}/compile_commands.json")):
    args = shlex.split(entry["command"])
    if obj not in args and f"{build}/{obj}" not in args:
        continue
    args = [a for a in args[args.index("--measure") + 3 if "--measure" in args else 0:]]
    i = args.index("-o")
    del args[i:i + 2]
    args += ["-H", "-fsyntax-only"]
    err = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True).stderr
    counts, top = {}, None
    for line in err.splitlines():
        depth = len(line) - len(line.lstrip("."))
        if depth == 0 or not line[depth:].startswith(" "):
            continue
        name = line[depth + 1:]
        if depth == 1:
            top = name
        if top:
            counts[top] = counts.get(top, 0) + 1
    if counts:
        best = max(counts, key=counts.get)
        print(f"{best.split('/include/')[-1].split('/gen/')[-1]} ({counts[best]} headers)")
    break
EOF
)
  printf '%6.1f  %-70s %s\n' "$cpu" "${obj#"$BUILD_DIR"/}" "$header"
done
exit "$test_status"
