#!/usr/bin/env bash
# Installs what is missing and builds the Release tree; prints its directory.
# With target names, builds only those (and what they need): the demo builds
# only the programs it runs. Without, builds everything (benchmarks, checks).
#   scripts/build-release.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
BUILD_DIR=${BUILD_DIR:-build/release}
# With lld, each function and object gets a section of its own and the functions a start
# runs and the data it touches (cmake/startup-order.txt, written by
# scripts/startup-order.sh) are linked together at the front of the text and
# of each data section: a start then maps a few hundred kilobytes of code
# instead of pages all over the executable, and writes a few pages of data.
# The flags name lld themselves: CMake's compiler checks link with them before
# the tree's own -fuse-ld=lld applies, and the default linker knows no
# ordering file.
layout=()
if command -v ld.lld > /dev/null; then
  layout=("-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections" "-DCMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections"
    "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -Wl,--symbol-ordering-file=$PWD/cmake/startup-order.txt -Wl,--no-warn-symbol-ordering")
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRENDIX_STATIC_DEPS=ON "${layout[@]}" >&2
targets=()
if [ "$#" -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" "${targets[@]}" >&2
echo "$BUILD_DIR"
