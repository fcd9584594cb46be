#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then the ThreadSanitizer
# job (scripts/tsan.sh: the concurrency tests in a build of their own). Exits
# non-zero on failure. Arguments are passed to ctest, and a run given any
# leaves the ThreadSanitizer job out. --print-cmake-args prints the configure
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
BUILD_DIR=${BUILD_DIR:-build/asan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
# The names of failed tests whose output holds the leak checker's own fatal
# error (its tracer crashed while scanning at a process's exit; see
# docs/TESTING.md), from the last run's log; a failure without it is printed
# as "real".
classify_failures() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /LeakSanitizer has encountered a fatal error/ { crashed[name] = 1 }
    FNR == 1 && FILENAME ~ /LastTestsFailed/ { failed = 1 }
    failed { sub(/^[0-9]+:/, ""); print (($0 in crashed) ? "crash " : "real ") $0 }
  ' Testing/Temporary/LastTest.log Testing/Temporary/LastTestsFailed.log
}
# One test more than cores: the end-to-end shards spend part of their time
# waiting on real time (the binary's retry budgets), which the extra test fills.
if ! ctest --output-on-failure -j "$((JOBS + 1))" "$@"; then
  # A run whose only failures are the leak checker's crash is run again, those
  # tests only: the crash says nothing of the code under test. Any other
  # failure stands.
  failures=$(classify_failures)
  if grep -q '^real ' <<< "$failures" || [[ -z $failures ]]; then exit 1; fi
  echo "test.sh: the leak checker crashed in: $(sed 's/^crash //' <<< "$failures" | tr '\n' ' ')- running them again" >&2
  ctest --output-on-failure -j "$((JOBS + 1))" --rerun-failed
fi
# The ThreadSanitizer job links this build's schema code (built without the
# sanitizers in both) instead of compiling it again.
if (($# == 0)); then
  JOBS=$JOBS SCHEMA_CODE_FROM=$PWD "$ROOT/scripts/tsan.sh"
fi
