#!/usr/bin/env bash
# The tool's main job on a fresh machine: installs what is missing, builds the
# programs it runs in the Release tree (the tool and the cloud stand-in; the
# velctl stand-in is a script) and runs one complete non-interactive setup
# against the local cloud stand-in, printing the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(scripts/build-release.sh prendix cloud_standin)
exec scripts/demo-run.sh "$BUILD_DIR"
