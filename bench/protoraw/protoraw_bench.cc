// Serialising a 1 KiB raw message into a string, beside the baseline of
// appending the same bytes to a string.
#include <benchmark/benchmark.h>

#include <string>

#include "net/proto2/protoraw/protoraw.h"

namespace {

constexpr size_t kSize = 1024;

void BM_AppendBaseline(benchmark::State& state) {
  const std::string bytes(kSize, 'x');
  for (auto _ : state) {
    std::string out;
    out.append(bytes);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AppendBaseline);

void BM_SerializeRaw(benchmark::State& state) {
  const protoraw::Message m = protoraw::NewMessage(std::string(kSize, 'x'));
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeRaw);

}  // namespace

BENCHMARK_MAIN();
