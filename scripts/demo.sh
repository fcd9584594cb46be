#!/usr/bin/env bash
# Builds the tool and shows what it does. Until the setup steps exist this is
# the tool's flag list: a help switch ends with status 2 by design.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(scripts/build-release.sh)
status=0
"$BUILD_DIR/src/offline/customer_onboard/prendix/prendix" --help || status=$?
if [[ $status -ne 2 ]]; then
  echo "prendix --help exited $status, expected 2" >&2
  exit 1
fi
