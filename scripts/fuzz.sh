#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time each (not part of CI). They build
# with clang in their own tree, since libFuzzer is clang's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
SECONDS_EACH=${SECONDS_EACH:-60}
BUILD_DIR=${BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPRENDIX_SANITIZE=ON \
  -DPRENDIX_BENCHMARKS=OFF >/dev/null
TARGETS=(util_kruffle_fuzz qrfe_api_goclient_v1alpha1_json_fuzz)
for target in "${TARGETS[@]}"; do
  if ! cmake --build "$BUILD_DIR" --target "$target" >/dev/null 2>&1; then
    echo "skipping $target: it does not build with clang here" >&2
    continue
  fi
  binary=$(find "$BUILD_DIR" -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$BUILD_DIR/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${SECONDS_EACH}s"
  "$binary" -max_total_time="$SECONDS_EACH" "$corpus"
done
