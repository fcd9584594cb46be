#!/usr/bin/env bash
# Installs what is missing and builds the Release tree; prints its directory.
# With target names, builds only those (and what they need): the demo builds
# only the programs it runs. Without, builds everything (benchmarks, checks).
#   scripts/build-release.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRENDIX_STATIC_DEPS=ON >&2
targets=()
if [ "$#" -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" "${targets[@]}" >&2
echo "$BUILD_DIR"
