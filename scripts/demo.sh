#!/usr/bin/env bash
# The tool's main job on a fresh machine: installs what is missing, builds the
# Release tree and runs one complete non-interactive setup against the local
# cloud stand-in, printing the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(scripts/build-release.sh)
exec scripts/demo-run.sh "$BUILD_DIR"
