#!/usr/bin/env bash
# Builds every fuzz target of the tree (each prendix_fuzz_target) and runs each
# for a bounded time (not part of CI), then prints one line per target: runs,
# seconds, peak resident memory and crashes. They build with clang in their own
# tree, since libFuzzer is clang's, configured like the test build
# (scripts/test.sh), so both share the compiler cache for all but the libraries
# the targets exercise; clang 16 is installed here when missing. A target that
# does not build fails the script: none is skipped.
#   SECONDS_EACH  time per target (default 60)
#   PARALLEL      targets run at once (default 1)
#   TARGETS       names to run instead of all (space-separated)
#   COVERAGE      0: no coverage counters in the exercised libraries (below)
#   RSS_LIMIT_MB  memory a target may reach before libFuzzer stops it as a
#                 crash (default 2048, libFuzzer's own)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
CLANG_VERSION=16
if ! command -v "clang++-$CLANG_VERSION" >/dev/null ||
   ! dpkg-query -W -f='${Status}' "libclang-rt-$CLANG_VERSION-dev" 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=$([ "$(id -u)" -eq 0 ] && echo "" || echo sudo)
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev" >/dev/null
fi
SECONDS_EACH=${SECONDS_EACH:-60}
PARALLEL=${PARALLEL:-1}
BUILD_DIR=${BUILD_DIR:-build/fuzz}
JOBS=${JOBS:-3}
RSS_LIMIT_MB=${RSS_LIMIT_MB:-2048}
mapfile -t CMAKE_ARGS < <(scripts/test.sh --print-cmake-args)
# The libraries each target exercises carry libFuzzer's coverage counters
# (PRENDIX_FUZZ_COVERAGE), so those are compiled apart from the test build's;
# COVERAGE=0 builds without them (BUILD_DIR=build/asan then reuses the test
# tree's objects, but the fuzzer sees only its targets' own sources).
if [ "${COVERAGE:-1}" = 0 ]; then CMAKE_ARGS+=(-DPRENDIX_FUZZ_COVERAGE=OFF); else CMAKE_ARGS+=(-DPRENDIX_FUZZ_COVERAGE=ON); fi
cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}" >/dev/null
if [ -n "${TARGETS:-}" ]; then
  read -r -a targets <<< "$TARGETS"
else
  mapfile -t targets < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | grep -v '^cmake_' | sort -u)
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets found (libFuzzer needs clang)" >&2
  exit 1
fi
# Build all first, so that a target that cannot be built stops the script
# before any time is spent fuzzing.
if ! cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"; then
  echo "fuzz.sh: building the fuzz targets with clang-$CLANG_VERSION failed" >&2
  exit 1
fi
logs="$BUILD_DIR/fuzz-logs"
rm -rf "$logs"
mkdir -p "$logs"
run_one() {
  local target=$1 binary
  binary=$(find "$BUILD_DIR" -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$binary" ]; then
    echo "fuzz.sh: $target was not built" >&2
    return 1
  fi
  local corpus="$BUILD_DIR/corpus/$target" artifacts="$logs/$target-artifacts/"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzzing $target for ${SECONDS_EACH}s"
  "$binary" -max_total_time="$SECONDS_EACH" -rss_limit_mb="$RSS_LIMIT_MB" -artifact_prefix="$artifacts" "$corpus" \
    > "$logs/$target.log" 2>&1 || true
}
export -f run_one
export BUILD_DIR SECONDS_EACH RSS_LIMIT_MB logs
printf '%s\n' "${targets[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'
# One line per target: the runs and seconds libFuzzer reports at the end, the
# peak resident memory of its last status line (libFuzzer reports the
# process's peak), and the inputs it kept as crashes (each also left in
# fuzz-logs/<target>-artifacts; a report at exit leaves an empty one).
status=0
printf '%-50s %12s %8s %8s %8s\n' target runs seconds peak_mb crashes
for target in "${targets[@]}"; do
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$logs/$target.log" | tail -n 1 || true)
  runs=$(sed -E 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\1/' <<< "$done_line")
  seconds=$(sed -E 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\2/' <<< "$done_line")
  peak=$({ grep -oE 'rss: [0-9]+Mb' "$logs/$target.log" || true; } | tail -n 1 | sed -E 's/rss: ([0-9]+)Mb/\1/')
  crashes=$(find "$logs/$target-artifacts" -type f | wc -l)
  printf '%-50s %12s %8s %8s %8s\n' "$target" "${runs:--}" "${seconds:--}" "${peak:--}" "$crashes"
  if [ "$crashes" -ne 0 ] || [ -z "$done_line" ]; then status=1; fi
done
exit "$status"
