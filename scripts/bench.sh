#!/usr/bin/env bash
# Performance baseline of a Release build (not part of CI): start-up of
# `prendix --version` and `--help` (the schemas start-up registers, pairs
# against the empty program and against `git --version`, peak memory), a
# complete non-interactive Enabled run against the local cloud stand-in, and
# process-log, record-framing, hash and payload-codec throughput, RPC frames,
# the RPC statistics manager's recording and the raw message's serialisation,
# and unary echo calls over loopback (latency and throughput beside gRPC's),
# each beside a baseline measured in the same run. Prints a table.
#
#   scripts/bench.sh [--runs N] [--pairs N] [--quick]
#
# BUILD_DIR (default build/release) is configured and built as Release when it
# does not exist yet (scripts/build-release.sh); otherwise only the targets
# measured here are rebuilt in it. JOBS (default 3) limits the build.
# --pairs: the number of paired runs of --version against each baseline
# (default 41); the ratios are the medians of the pairs' ratios.
# --quick: three runs of each command, five pairs and short benchmarks (a
# smoke run).
# RPC_CPUS (default 0-2): the CPUs the round-trip benchmark is pinned to, so
# every path it compares has the same cores (taskset).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

runs=11
pairs=41
bench_time=0.5
repetitions=5
rt_calls=5000 rt_caller_calls=500 rt_rounds=3
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift ;;
    --pairs) pairs=${2:?}; shift ;;
    --quick) runs=3 pairs=5 bench_time=0.05 repetitions=1 rt_calls=300 rt_caller_calls=20 rt_rounds=1 ;;
    *) echo "usage: scripts/bench.sh [--runs N] [--pairs N] [--quick]" >&2; exit 2 ;;
  esac
  shift
done

export BUILD_DIR=${BUILD_DIR:-build/release}
export JOBS=${JOBS:-3}
targets=(prendix cloud_standin bench_run_command bench_startup_floor bench_startup_schemas bench_log bench_recordio
  bench_hash bench_rpccompress bench_rpcframe bench_rpcstats bench_protoraw bench_rpcroundtrip)
if [[ -f $BUILD_DIR/CMakeCache.txt ]]; then
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$BUILD_DIR/CMakeCache.txt" ||
    { echo "bench.sh: $BUILD_DIR is not a Release build" >&2; exit 1; }
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}" >&2
else
  BUILD_DIR=$(scripts/build-release.sh)
fi
build=$(cd "$BUILD_DIR" && pwd)
prendix=$build/src/offline/customer_onboard/prendix/prendix
run_command=$build/bench/startup/bench_run_command

work=$(mktemp -d "${TMPDIR:-/tmp}/prendix-bench.XXXXXX")
standin_pid=""
cleanup() {
  [[ -n $standin_pid ]] && kill "$standin_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The tool writes its log and summary under HOME and its process log under
# TMPDIR: both go to the scratch directory, never the user's.
mkdir -p "$work/home" "$work/tmp"
export HOME=$work/home TMPDIR=$work/tmp

rows=()
row() { rows+=("$(printf '%-44s %14s %16s %22s' "$1" "$2" "$3" "$4")"); }

# Reads one key=value field from a bench_run_command line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< " $2"; }

verdict() {  # value limit
  awk -v v="$1" -v l="$2" 'BEGIN { if (v == "-") print "-"; else print (v + 0 <= l + 0) ? "met" : "MISSED" }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2fx\n", a / b }'; }

measure() {  # label, command...
  local label=$1
  shift
  "$run_command" --runs="$runs" -- "$@" || { echo "bench.sh: $label failed" >&2; exit 1; }
}

# --- Start-up -----------------------------------------------------------------
echo "measuring start-up ($runs runs each)..." >&2
true_line=$(measure "/bin/true" /bin/true)
floor_line=$(measure "library floor" "$build/bench/startup/bench_startup_floor")
version_line=$(measure "--version" "$prendix" --version)
help_line=$(measure "--help" "$prendix" --help)
true_ms=$(field wall_ms "$true_line")
floor_ms=$(field wall_ms "$floor_line")

row "process start (/bin/true)" "$true_ms ms" "$(field rss_kb "$true_line") KB" "baseline"
row "shared-library floor (empty main)" "$floor_ms ms" "$(field rss_kb "$floor_line") KB" "$(ratio "$floor_ms" "$true_ms") of /bin/true"
for pair in "prendix --version:$version_line" "prendix --help:$help_line"; do
  label=${pair%%:*}
  line=${pair#*:}
  ms=$(field wall_ms "$line")
  kb=$(field rss_kb "$line")
  row "$label" "$ms ms" "$kb KB" "$(ratio "$ms" "$floor_ms") of floor"
done
version_kb=$(field rss_kb "$version_line")
row "  peak memory of --version <= 12 MiB" "$(verdict "$version_kb" 12288)" "$(field rss_max_kb "$version_line") KB max" "cpu $(field cpu_ms "$version_line") ms"

schemas_line=$("$build/bench/startup/bench_startup_schemas")
row "schema files linked" "$(field linked_files "$schemas_line")" "$(field linked_bytes "$schemas_line") B" "encoded descriptors"
row "  registered at start-up" "$(field registered_files "$schemas_line")" "$(field registered_bytes "$schemas_line") B" "tag metadata decodes $(field tag_decodes "$schemas_line")"

echo "measuring --version in $pairs pairs with each baseline..." >&2
paired() {  # label, baseline command...
  local label=$1
  shift
  "$run_command" --runs="$pairs" --paired -- "$prendix" --version -- "$@" || { echo "bench.sh: $label failed" >&2; exit 1; }
}
floor_pairs=$(paired "pairs with the floor" "$build/bench/startup/bench_startup_floor")
row "--version / floor, paired" "$(field ratio_wall "$floor_pairs")x wall" "$(field ratio_cpu "$floor_pairs")x cpu" "median of $pairs pairs"
row "  target <= 3x the floor" "$(verdict "$(field ratio_wall "$floor_pairs")" 3)" "" ""
if command -v git > /dev/null; then
  git_pairs=$(paired "pairs with git" git --version)
  row "--version / git --version, paired" "$(field ratio_wall "$git_pairs")x wall" "$(field ratio_cpu "$git_pairs")x cpu" "median of $pairs pairs"
  row "  target <= 2.5x git --version" "$(verdict "$(field ratio_wall "$git_pairs")" 2.5)" "" ""
fi

# --- Complete Enabled run against the stand-in ---------------------------------
echo "measuring the Enabled run against the stand-in ($runs runs)..." >&2
export CLOUD_STANDIN=$build/testing/cloud_standin/cloud_standin
eval "$(testing/cloud-env.sh --key_enable_polls 0 --dir "$work/standin")"
standin_pid=$CLOUD_STANDIN_PID

# CPU time of every thread of the stand-in so far, in milliseconds.
standin_cpu_ms() {
  cat /proc/"$standin_pid"/task/*/schedstat 2> /dev/null | awk '{ ns += $1 } END { printf "%.2f\n", ns / 1e6 }'
}

velctl_line=$(measure "velctl" velctl config list --format "value(core.project)")
velctl_runs_before=$(wc -l < "$VELCTL_STANDIN_LOG")
cpu_before=$(standin_cpu_ms)
enabled_line=$(measure "Enabled run" "$prendix" --interactive_mode=false --session_id=PERF{run} \
  --create_bucket_name=perf-bench-{run} --create_new_cmek --appliance_type=online \
  --tenant_rvxp_p4sa=agent@tenant.iam.velmorserviceaccount.com)
cpu_after=$(standin_cpu_ms)
velctl_calls=$(awk -v a="$velctl_runs_before" -v b="$(wc -l < "$VELCTL_STANDIN_LOG")" -v n="$runs" 'BEGIN { print (b - a) / n }')
standin_ms=$(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$runs" 'BEGIN { printf "%.2f\n", (b - a) / n }')
requests=$(($(wc -l < "$CLOUD_STANDIN_DIR/requests.jsonl") / runs))
enabled_ms=$(field wall_ms "$enabled_line")
tool_cpu=$(field cpu_ms "$enabled_line")
velctl_ms=$(field cpu_ms "$velctl_line")
# The velctl stand-in is the stand-in's work too: its CPU time comes off.
tool_own=$(awk -v t="$tool_cpu" -v v="$velctl_ms" -v c="$velctl_calls" 'BEGIN { printf "%.2f\n", t - v * c }')

row "Enabled run, wall" "$enabled_ms ms" "$(field rss_kb "$enabled_line") KB" "$requests requests a run"
row "  stand-in CPU a run (its own work)" "$standin_ms ms" "" ""
row "  tool CPU, with velctl" "$tool_cpu ms" "" "velctl alone $velctl_ms ms x $velctl_calls"
row "  tool CPU less velctl (lower bound)" "$tool_own ms" "" ""
# The stand-in works on other cores while the tool waits, so its CPU time does
# not come off the wall time: the whole wall time, stand-in included, is the
# upper bound of the tool's share, its own CPU time the lower one.
row "  target < 150 ms beyond the stand-in" "wall $(verdict "$enabled_ms" 150)" "cpu $(verdict "$tool_own" 150)" "upper / lower bound"
row "  target tool CPU <= 35 ms" "$(verdict "$tool_own" 35)" "" "less velctl"

# --- Throughput ----------------------------------------------------------------
echo "measuring log, framing, hash, payload codec, frame, statistics and raw message throughput..." >&2
gbench() {  # binary, filter: JSON of the median aggregates (or the single run)
  "$build/bench/$1" --benchmark_filter="$2" --benchmark_min_time="$bench_time" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true --benchmark_format=json 2> /dev/null
}
# Median of a counter of one benchmark from gbench's JSON (the single run when
# there was one repetition).
counter() {  # json, name, counter
  python3 -c '
import json, sys
name, key = sys.argv[1], sys.argv[2]
for b in json.load(sys.stdin)["benchmarks"]:
    if b["run_name"] == name and b.get("aggregate_name", "median") == "median":
        print(b.get(key, 0))
        break
else:
    print(0)' "$2" "$3" <<< "$1"
}
per_sec() { awk -v v="$1" -v u="$2" 'BEGIN { printf "%.2f %s\n", v / 1e6, u }'; }

log_json=$(gbench log/bench_log 'BM_FileSink$|BM_BaselineBufferedPrintf')
sink=$(counter "$log_json" BM_FileSink items_per_second)
printf_rate=$(counter "$log_json" BM_BaselineBufferedPrintf items_per_second)
row "log file sink, short records" "$(per_sec "$sink" M/s)" "$(per_sec "$printf_rate" M/s)" "$(ratio "$sink" "$printf_rate") of printf"
row "  target >= 1 M records/s" "$(verdict 1000000 "$sink")" "" ""

framing_json=$(gbench recordio/bench_recordio '/(100|65536)$')
hash_json=$(gbench hash/bench_hash '/(64|65536)$')
for size in 100 65536; do
  framed=$(counter "$framing_json" "BM_PlainWriter/$size" bytes_per_second)
  copied=$(counter "$framing_json" "BM_MemcpyBaseline/$size" bytes_per_second)
  row "record framing, $size-byte records" "$(per_sec "$framed" MB/s)" "$(per_sec "$copied" MB/s)" "$(ratio "$framed" "$copied") of memcpy"
done
for name in Hash64BytesWithSeed Hash32BytesWithSeed Fingerprint2011; do
  for size in 64 65536; do
    hashed=$(counter "$hash_json" "BM_$name/$size" bytes_per_second)
    copied=$(counter "$hash_json" "BM_MemcpyBaseline/$size" bytes_per_second)
    row "$name, $size bytes" "$(per_sec "$hashed" MB/s)" "$(per_sec "$copied" MB/s)" "$(ratio "$hashed" "$copied") of memcpy"
  done
done

# Payload codecs: the time of ours over the library's own call on the same
# bytes (target at most 1.15x).
compress_json=$(gbench rpccompress/bench_rpccompress '.')
for pair in "Brisko Snappy" "Brotli Brotli" "Zstd Zstd"; do
  read -r ours_name lib_name <<< "$pair"
  for op in Compress Decompress; do
    for size in 4096 65536; do
      ours=$(counter "$compress_json" "BM_$op$ours_name/$size" bytes_per_second)
      direct=$(counter "$compress_json" "BM_Direct$lib_name$op/$size" bytes_per_second)
      slower=$(ratio "$direct" "$ours")
      row "$op $ours_name, $size bytes" "$(per_sec "$ours" MB/s)" "$(per_sec "$direct" MB/s)" "$slower time of direct, <= 1.15x: $(verdict "$slower" 1.15)"
    done
  done
done

# Frames: packRPC of level-0 request frames over the direct work of such a
# frame (serialise, copy, Adler-32), and reading them back over parsing the
# header and Adler-32, in the same run (targets at most 1.5x); frames per
# second handed to the batched writer (no target).
frame_json=$(gbench rpcframe/bench_rpcframe '.')
for size in 256 4096 65536; do
  ours=$(counter "$frame_json" "BM_PackRPC/$size" bytes_per_second)
  direct=$(counter "$frame_json" "BM_BaselineFrame/$size" bytes_per_second)
  slower=$(ratio "$direct" "$ours")
  row "packRPC level 0, $size bytes" "$(per_sec "$ours" MB/s)" "$(per_sec "$direct" MB/s)" "$slower time of direct, <= 1.5x: $(verdict "$slower" 1.5)"
  ours=$(counter "$frame_json" "BM_ReadRPC/$size" bytes_per_second)
  direct=$(counter "$frame_json" "BM_BaselineRead/$size" bytes_per_second)
  slower=$(ratio "$direct" "$ours")
  row "  startReadRPC + finishReadRPC, $size bytes" "$(per_sec "$ours" MB/s)" "$(per_sec "$direct" MB/s)" "$slower time of direct, <= 1.5x: $(verdict "$slower" 1.5)"
  handoff=$(counter "$frame_json" "BM_WriteRPCEarlyReturn/$size/iterations:2000" items_per_second)
  row "  writeRPC early return, $size bytes" "$(per_sec "$handoff" M/s)" "" "frames handed off"
done

# CPU time of one operation of ours over its baseline's, in the same run.
ns() { awk -v v="$1" 'BEGIN { printf "%.1f ns\n", v }'; }
# Recording one call on an existing leaf key of the statistics manager, beside
# one series update under a mutex (the work recording cannot avoid; target at
# most 2x); serialising a 1 KiB raw message, beside appending the same bytes
# to a string (target at most 1.5x).
stats_json=$(gbench rpcstats/bench_rpcstats '.')
ours=$(counter "$stats_json" BM_ManagerAdd cpu_time)
base=$(counter "$stats_json" BM_SeriesUnderMutexBaseline cpu_time)
slower=$(ratio "$ours" "$base")
row "statistics manager Add, existing key" "$(ns "$ours")" "$(ns "$base")" "$slower of series update, <= 2x: $(verdict "$slower" 2)"
raw_json=$(gbench protoraw/bench_protoraw '.')
ours=$(counter "$raw_json" BM_SerializeRaw cpu_time)
base=$(counter "$raw_json" BM_AppendBaseline cpu_time)
slower=$(ratio "$ours" "$base")
row "raw message serialised, 1 KiB" "$(ns "$ours")" "$(ns "$base")" "$slower of append, <= 1.5x: $(verdict "$slower" 1.5)"

# Unary echo calls over loopback TCP: each path's median and 99th-percentile
# latency of sequential calls and its calls a second with 16 callers; ratios
# to gRPC's figures are medians of the rounds' ratios (targets: median at
# most 1.5x, throughput at least 0.7x).
echo "measuring unary echo round trips over loopback ($rt_rounds rounds)..." >&2
pin=()
command -v taskset > /dev/null && pin=(taskset -c "${RPC_CPUS:-0-2}")
roundtrip=$("${pin[@]}" "$build/bench/rpcroundtrip/bench_rpcroundtrip" --calls="$rt_calls" --caller_calls="$rt_caller_calls" \
  --rounds="$rt_rounds") || { echo "bench.sh: round trip failed" >&2; exit 1; }
while read -r line; do
  path=$(field path "$line")
  size=$(field payload "$line")
  if [[ $line == ratio* && -n $size ]]; then
    median=$(field median "$line")
    row "  $path / gRPC, $size B" "median ${median}" "p99 $(field p99 "$line")" "<= 1.5x: $(verdict "${median%x}" 1.5)"
  elif [[ $line == ratio* ]]; then
    throughput=$(field throughput "$line")
    row "  $path / gRPC, $(field callers "$line") callers" "$throughput" "" ">= 0.7x: $(verdict 0.7 "${throughput%x}")"
  elif [[ -n $size ]]; then
    row "unary echo ($path), $size B" "$(field median_us "$line") us" "p99 $(field p99_us "$line") us" "sequential calls"
  else
    row "unary echo ($path), $(field callers "$line") callers" "$(field calls_per_s "$line")/s" "" "calls a second"
  fi
done <<< "$roundtrip"

printf '%-44s %14s %16s %22s\n' "measure (median of $runs runs)" "value" "baseline / RSS" "ratio / note"
printf '%s\n' "${rows[@]}"
echo
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), load $(cut -d' ' -f1-3 /proc/loadavg)"
