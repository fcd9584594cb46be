#!/usr/bin/env bash
# Installs what is missing and builds the Release tree; prints its directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRENDIX_STATIC_DEPS=ON >&2
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" >&2
echo "$BUILD_DIR"
