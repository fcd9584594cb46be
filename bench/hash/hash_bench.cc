// Throughput of the hashes and the fingerprint in bytes per second, beside a
// memcpy of the same sizes as the baseline of this machine and run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "util/hash/fingerprint2011.h"
#include "util/hash/hash.h"
#include "util/hash/murmur.h"

namespace {

// Each benchmark builds its input once before the timed loop, works on the same bytes in every
// iteration and reports iterations times input size as bytes processed. The hashes share one loop,
// Run, while the memcpy baseline has its own because it also needs a destination.
std::string Input(size_t n) {
  std::string s(n, '\0');
  // The cast keeps the low byte, so the pattern starts 7, 138, 13 (269 - 256) and, 131 being odd,
  // repeats only after 256 bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {16, 64, 1024, 65536}) b->Arg(n);
}

template <typename F>
void Run(benchmark::State& state, F hash) {
  const std::string input = Input(static_cast<size_t>(state.range(0)));
  // Without DoNotOptimize the unused hash could be dropped along with the work that computes it.
  for (auto _ : state) benchmark::DoNotOptimize(hash(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::string input = Input(static_cast<size_t>(state.range(0)));
  std::string out(input.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    // Nothing reads out, so this makes the compiler treat the copied bytes as observed and keep
    // the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Hash32BytesWithSeed(benchmark::State& state) {
  Run(state, [](std::string_view s) { return hash::Hash32BytesWithSeed(s, 1); });
}
void BM_HashTo32(benchmark::State& state) { Run(state, hash::HashTo32); }
void BM_Hash64BytesWithSeed(benchmark::State& state) {
  Run(state, [](std::string_view s) { return hash::Hash64BytesWithSeed(s, 1); });
}
void BM_Murmur64(benchmark::State& state) {
  Run(state, [](std::string_view s) { return murmur::Hash64WithSeed(s, 1); });
}
void BM_Fingerprint2011(benchmark::State& state) { Run(state, fingerprint2011::Hash); }

BENCHMARK(BM_MemcpyBaseline)->Apply(Sizes);
BENCHMARK(BM_Hash32BytesWithSeed)->Apply(Sizes);
BENCHMARK(BM_HashTo32)->Apply(Sizes);
BENCHMARK(BM_Hash64BytesWithSeed)->Apply(Sizes);
BENCHMARK(BM_Murmur64)->Apply(Sizes);
BENCHMARK(BM_Fingerprint2011)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
