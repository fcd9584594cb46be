#!/usr/bin/env bash
# Builds every fuzz target and runs each for a bounded time (not part of CI).
# They build with clang in their own tree, since libFuzzer is clang's; clang 16
# is the first of Debian's that has everything the tree uses (std::source_location),
# so it is installed here when missing. A target that does not build fails the
# script: none is skipped.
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
BUILD_DIR=${BUILD_DIR:-build/fuzz}
JOBS=${JOBS:-3}
CC="clang-$CLANG_VERSION" CXX="clang++-$CLANG_VERSION" cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DPRENDIX_SANITIZE=ON -DPRENDIX_BENCHMARKS=OFF >/dev/null
TARGETS=(util_kruffle_fuzz core_encoding_fuzz security_staffgate_fuzz qrfe_api_goclient_v1alpha1_json_fuzz cloud_answers_fuzz
         net_proto2_prototextdetection_fuzz cloud_credentials_fuzz offline_external_base_log_record_fuzz
         net_proto2_protoraw_fuzz net_rpc_response_status_fuzz)
# Build all first, so that a target that cannot be built stops the script
# before any time is spent fuzzing.
if ! cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"; then
  echo "fuzz.sh: building the fuzz targets with clang-$CLANG_VERSION failed" >&2
  exit 1
fi
for target in "${TARGETS[@]}"; do
  binary=$(find "$BUILD_DIR" -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$binary" ]; then
    echo "fuzz.sh: $target was not built" >&2
    exit 1
  fi
  corpus="$BUILD_DIR/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${SECONDS_EACH}s"
  "$binary" -max_total_time="$SECONDS_EACH" "$corpus"
done
