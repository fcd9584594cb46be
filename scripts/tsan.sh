#!/usr/bin/env bash
# The ThreadSanitizer job: builds, with ThreadSanitizer alone, only the test
# executables that hold concurrency tests of state shared between threads,
# and runs only those tests (gtest names matching *Concurrent*). The build
# finds those executables itself (cmake/PrendixTests.cmake: every test executable
# whose sources name such a test joins the target prendix_concurrent_tests
# and the CTest label `concurrent`), so a concurrency test joins by carrying
# the name alone.
# scripts/test.sh builds this job during the main test run and runs its tests
# after it; alone it is the quick local check. Exits non-zero on a failed
# test or a reported race. --build only configures and builds, --run only
# runs the tests of a build made before.
#
# Kept cheap (docs/BUILD.md): only these executables and what they link, and
# of their test files only those that name a *Concurrent* test; line tables
# only (-g1), no optimisation (Debug), the generated schema code uninstrumented
# and shared, as in the main test build. SCHEMA_CODE_FROM (scripts/test.sh sets
# it) names a main test build directory of this tree whose schema code this
# job links, and whose service-glue generator it runs, instead of compiling
# its own; both are brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
# The main test build's configuration with ThreadSanitizer in place of the
# other two sanitizers and no test groups.
CMAKE_ARGS=()
while IFS= read -r arg; do
  [[ $arg == -DPRENDIX_SANITIZE=ON ]] && arg=-DPRENDIX_TSAN=ON
  # Its few test executables keep their own (grouped, each would link a
  # whole directory's tests).
  arg=${arg/-DPRENDIX_TEST_GROUPS=ON/-DPRENDIX_TEST_GROUPS=OFF}
  CMAKE_ARGS+=("$arg")
done < <(scripts/test.sh --print-cmake-args)
if [[ ${1:-} == --print-cmake-args ]]; then
  printf '%s\n' "${CMAKE_ARGS[@]}"
  exit 0
fi
BUILD_DIR=${TSAN_BUILD_DIR:-build/tsan}
JOBS=${JOBS:-$(nproc)}
if [[ ${1:-} != --run ]]; then
  scripts/install-deps.sh
  source scripts/huge-pages.sh
  SCHEMA_CODE_FROM=${SCHEMA_CODE_FROM:-}
  if [[ -n $SCHEMA_CODE_FROM ]]; then
    SCHEMA_CODE_FROM=$(cd "$SCHEMA_CODE_FROM" && pwd)
    cmake --build "$SCHEMA_CODE_FROM" -j "$JOBS" --target prendix_schema_code protoc-gen-rillet
  fi
  # Given every time, so a run without it does not keep an earlier run's.
  CMAKE_ARGS+=("-DPRENDIX_SCHEMA_CODE_FROM=$SCHEMA_CODE_FROM")
  cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}"
  cmake --build "$BUILD_DIR" -j "$JOBS" --target prendix_concurrent_tests
fi
if [[ ${1:-} == --build ]]; then
  exit 0
fi
# The sanitizer runtime wants the symbolizer under its own name, not a link.
symbolizer=$(command -v llvm-symbolizer || true)
TSAN_DEFAULTS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
if [[ -n $symbolizer ]]; then
  TSAN_DEFAULTS+=:external_symbolizer_path=$(readlink -f "$symbolizer")
fi
export TSAN_OPTIONS=${TSAN_OPTIONS:-$TSAN_DEFAULTS}
export GTEST_FILTER='*Concurrent*'
cd "$BUILD_DIR"
# The tests' temporary directory, as in scripts/test.sh: made fresh inside the
# build directory, removed after a passed run, kept after a failed one.
test_tmp=$PWD/tmp
rm -rf "$test_tmp"
mkdir "$test_tmp"
# The executables found above (the scripts' own tests of the tree stay out).
test_status=0
TMPDIR=$test_tmp ctest --output-on-failure --no-tests=error -j "$JOBS" -L '^concurrent$' || test_status=$?
if ((test_status != 0)); then
  echo "The tests' temporary files (their log files) are kept in $test_tmp" >&2
  exit "$test_status"
fi
rm -rf "$test_tmp"
