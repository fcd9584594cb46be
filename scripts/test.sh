#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then the ThreadSanitizer
# job (scripts/tsan.sh: the concurrency tests in a build of their own, built
# while the main tests run). Exits non-zero on failure. Arguments are passed
# to ctest, and a run given any leaves the ThreadSanitizer job out. --print-cmake-args prints the configure
# arguments, one a line, and exits (scripts/build-cost.sh measures this build).
#
# The test build keeps its cost down (docs/BUILD.md): no benchmark programs,
# line tables only for debug information (-g1: enough for the sanitizers'
# stack traces) and none for the tests' own sources, the schemas' message code
# in one shared library, executables without PIE (no relocating at each
# start) linked by a single-threaded lld each, and clang,
# which compiles this tree in about half of GCC's time (the release build and
# scripts/demo.sh use GCC; the code builds warning-free with both).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CMAKE_ARGS=(
  -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPRENDIX_SANITIZE=ON -DPRENDIX_STRICT=ON
  -DPRENDIX_BENCHMARKS=OFF -DPRENDIX_SHARED_SCHEMA_CODE=ON
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DPRENDIX_TEST_COMPILE_OPTIONS=-g0 -DPRENDIX_NO_PIE=ON
  -DPRENDIX_LLD_THREADS=1 -DPRENDIX_TEST_GROUPS=ON
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
)
if [[ ${1:-} == --print-cmake-args ]]; then
  printf '%s\n' "${CMAKE_ARGS[@]}"
  exit 0
fi
scripts/install-deps.sh
# The compilers' and linker's malloc on huge pages (the test processes,
# sanitized, allocate through their runtime instead).
source scripts/huge-pages.sh
BUILD_DIR=${BUILD_DIR:-build/asan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# No stack trace for an undefined-behaviour report: its first line names the
# place, and a trace has the reporting thread symbolise the whole test binary
# (seconds) while the other threads go on, so a test that then finishes
# exits 0 and the report is lost before the halt.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=0:halt_on_error=1}
cd "$BUILD_DIR"
# The ThreadSanitizer job's build runs during the test run, at the lowest
# priority: the tests leave the cores idle for part of the time (they wait on
# real time), which the build takes, and it takes nothing they want. Its
# output goes to a file, printed after the tests. It links this build's
# schema code (built without the sanitizers in both) instead of compiling it
# again. A process group of its own (job control on while it starts), so that
# a failed test run ends the whole build.
tsan_build=
if (($# == 0)); then
  tsan_log=$PWD/tsan-build.log
  set -m
  JOBS=$JOBS SCHEMA_CODE_FROM=$PWD nice -n 19 "$ROOT/scripts/tsan.sh" --build >"$tsan_log" 2>&1 &
  tsan_build=$!
  set +m
  trap 'kill -TERM -- "-$tsan_build" 2>/dev/null || true' EXIT
fi
# The tests' temporary directory ($TMPDIR: every core::TempDir, and the log
# files the process log writes there by design) is one of this run, inside the
# build directory: made fresh here, removed after a passed run, kept after a
# failed one for the failed tests' log files (the next run removes it). Its
# name is short: a test's Unix socket in a directory of its own inside it
# needs a path of at most 107 bytes.
test_tmp=$PWD/tmp
rm -rf "$test_tmp"
mkdir "$test_tmp"
# A start of the whole program leaves its once-a-day usage marker under /tmp,
# at the path the program fixes, as a user's run does. The markers this run
# made (and their directory, when it made that too) go after the tests.
usage_markers=/tmp/initvelmor_syslog_dir.$(id -u)
markers_kept=$(ls -A "$usage_markers" 2>/dev/null || true)
[[ -d $usage_markers ]] && marker_dir_kept=1 || marker_dir_kept=
remove_new_markers() {
  [[ -d $usage_markers ]] || return 0
  local m
  for m in "$usage_markers"/* "$usage_markers"/.[!.]*; do
    [[ -e $m ]] || continue
    grep -qxF -- "$(basename -- "$m")" <<<"$markers_kept" || rm -f -- "$m"
  done
  [[ -n $marker_dir_kept ]] || rmdir -- "$usage_markers" 2>/dev/null || true
}
# One test more than cores: the end-to-end shards spend part of their time
# waiting on real time (the binary's retry budgets), which the extra test fills.
# No test is run twice: the leak checker's own crash that once made this script
# run a failed test again is gone at its cause (cmake/sanitizer_options.cc).
test_status=0
TMPDIR=$test_tmp ctest --output-on-failure -j "$((JOBS + 1))" "$@" || test_status=$?
remove_new_markers
if ((test_status != 0)); then
  echo "The tests' temporary files (their log files) are kept in $test_tmp" >&2
  exit "$test_status"
fi
rm -rf "$test_tmp"
if [[ -n $tsan_build ]]; then
  tsan_status=0
  wait "$tsan_build" || tsan_status=$?
  trap - EXIT
  cat "$tsan_log"
  if ((tsan_status != 0)); then
    echo "ThreadSanitizer build failed ($tsan_status)" >&2
    exit "$tsan_status"
  fi
  JOBS=$JOBS "$ROOT/scripts/tsan.sh" --run
fi
