#!/usr/bin/env bash
# The ThreadSanitizer job: builds, with ThreadSanitizer alone, only the test
# executables that hold concurrency tests of state shared between threads,
# and runs only those tests (gtest names matching *Concurrent*). A concurrency
# test elsewhere joins by carrying the suffix and, when its executable is not
# listed below, by adding that executable here. scripts/test.sh runs this job
# after the main test run; alone it is the quick local check. Exits non-zero
# on a failed test or a reported race.
#
# Kept cheap (docs/BUILD.md): only these executables and what they link, and
# of their test files only those that name a *Concurrent* test; line tables
# only (-g1), no optimisation (Debug), the generated schema code uninstrumented
# and shared, as in the main test build. SCHEMA_CODE_FROM (scripts/test.sh sets
# it) names a main test build directory of this tree whose schema code this
# job links instead of compiling its own; it is brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGETS=(core_test net_rpc_atomicflag_test net_rpc_registry_test net_rpc_test net_rpc_routinghook_test net_rpc_rpctrace_test testing_rillet_test)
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
if [[ ${1:-} == --print-targets ]]; then
  printf '%s\n' "${TARGETS[@]}"
  exit 0
fi
scripts/install-deps.sh
BUILD_DIR=${TSAN_BUILD_DIR:-build/tsan}
JOBS=${JOBS:-$(nproc)}
SCHEMA_CODE_FROM=${SCHEMA_CODE_FROM:-}
if [[ -n $SCHEMA_CODE_FROM ]]; then
  SCHEMA_CODE_FROM=$(cd "$SCHEMA_CODE_FROM" && pwd)
  cmake --build "$SCHEMA_CODE_FROM" -j "$JOBS" --target prendix_schema_code
fi
# Given every time, so a run without it does not keep an earlier run's.
CMAKE_ARGS+=("-DPRENDIX_SCHEMA_CODE_FROM=$SCHEMA_CODE_FROM")
cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"
# The sanitizer runtime wants the symbolizer under its own name, not a link.
symbolizer=$(command -v llvm-symbolizer || true)
TSAN_DEFAULTS=halt_on_error=1:second_deadlock_stack=1
if [[ -n $symbolizer ]]; then
  TSAN_DEFAULTS+=:external_symbolizer_path=$(readlink -f "$symbolizer")
fi
export TSAN_OPTIONS=${TSAN_OPTIONS:-$TSAN_DEFAULTS}
export GTEST_FILTER='*Concurrent*'
cd "$BUILD_DIR"
# A sharded executable's tests are named <target>/<shard>.
pattern=$(IFS='|'; echo "^(${TARGETS[*]})(/[0-9]+)?\$")
ctest --output-on-failure -j "$JOBS" -R "$pattern"
