#!/bin/sh
# Runs the host-name parser's random-input driver for a bounded time (not part
# of CI). Usage: fuzz.sh [build dir] [seconds]
set -e
build=${1:-build/asan}
ninja -C "$build" prodhostname_fuzz
"$build/src/production/machine_locality/prodhostname/prodhostname_fuzz" "${2:-60}"
