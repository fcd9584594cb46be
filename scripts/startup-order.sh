#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of `prendix` that a start runs
# (`--version` and `--help` under callgrind) and the data objects it touches
# (the same runs under lackey's memory trace), which the Release link places
# together at the front of the text and of each data section
# (scripts/build-release.sh), so that a start maps a few hundred kilobytes of
# code instead of pages all over the executable and writes a few pages of
# data instead of one page for every object it initialises (docs/PERFORMANCE.md,
# "Text layout").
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
  HOME=$work/home TMPDIR=$work/tmp valgrind --tool=lackey --trace-mem=yes \
    --log-file="$work/memory$flag" "$prendix" "$flag" > /dev/null 2>&1 || true
  [[ -s $work/memory$flag ]] || { echo "startup-order.sh: no memory trace of $flag" >&2; exit 1; }
done
python3 scripts/startup_order.py "$prendix" "$work/profile--version" "$work/profile--help" \
  --memory "$work/memory--version" "$work/memory--help" > cmake/startup-order.txt
echo "cmake/startup-order.txt: $(wc -l < cmake/startup-order.txt) functions and data objects" >&2
