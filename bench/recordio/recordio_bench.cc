// Framing throughput of the plain record writer (record bytes per second) for
// small batched records up to large single-record frames, beside a memcpy of
// the same bytes as the baseline of this machine and run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "util/recordio/recordio.h"

namespace {

// Accepts and drops everything, as a fast file would.
struct DiscardOutput : recordio::Output {
  recordio::WriteOutcome Write(std::string_view data) override { return {data.size(), {}}; }
};

constexpr int64_t kBytesPerIteration = 1 << 20;

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10, 100, 255, 1000, 65536}) b->Arg(n);
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  std::string out(kBytesPerIteration + record.size(), '\0');
  for (auto _ : state) {
    for (int64_t at = 0; at < kBytesPerIteration; at += state.range(0)) {
      std::memcpy(out.data() + at, record.data(), record.size());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerIteration);
}

void BM_PlainWriter(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  DiscardOutput out;
  auto writer = recordio::NewWriter(out);
  for (auto _ : state) {
    for (int64_t at = 0; at < kBytesPerIteration; at += state.range(0)) {
      benchmark::DoNotOptimize(writer->WriteRecord(record));
    }
    benchmark::DoNotOptimize(writer->Flush());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerIteration);
}

BENCHMARK(BM_MemcpyBaseline)->Apply(Sizes);
BENCHMARK(BM_PlainWriter)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
