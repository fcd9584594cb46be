#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of `prendix` that a start runs
# (`--version` and `--help` under callgrind), which the Release link places
# together at the front of the text (scripts/build-release.sh), so that a
# start maps a few hundred kilobytes of code instead of pages all over the
# executable (docs/PERFORMANCE.md, "Text layout").
#
#   scripts/startup-order.sh
#
# Rerun it when start-up work moves; a stale list costs only start-up pages
# (names no longer linked are ignored, new start-up code lies where it falls).
# BUILD_DIR (default build/release) is the Release build whose `prendix` is
# profiled; it is built first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(scripts/build-release.sh prendix)
prendix=$(cd "$BUILD_DIR" && pwd)/src/offline/customer_onboard/prendix/prendix
work=$(mktemp -d "${TMPDIR:-/tmp}/prendix-order.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
# `--help` ends with a status of its own: the profile is what counts.
for flag in --version --help; do
  HOME=$work/home TMPDIR=$work/tmp valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/profile$flag" "$prendix" "$flag" > /dev/null 2> "$work/valgrind$flag.log" || true
  [[ -s $work/profile$flag ]] || { cat "$work/valgrind$flag.log" >&2; exit 1; }
done
python3 scripts/startup_order.py "$prendix" "$work/profile--version" "$work/profile--help" > cmake/startup-order.txt
echo "cmake/startup-order.txt: $(wc -l < cmake/startup-order.txt) functions" >&2
