// Recording a payload summary into an open request trace: 1 KiB (bytes kept)
// and 64 KiB (above the print limit, only the length), beside the baseline of
// copying 1 KiB into a reused buffer. The entry folds its middle events once
// full, so summaries go round through the pool as in a long call.
#include <benchmark/benchmark.h>

#include <string>

#include "core/context.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "sample/sample.pb.h"

namespace {

void BM_Copy1KiBBaseline(benchmark::State& state) {
  const std::string payload(1024, 'a');
  std::string buffer;
  buffer.reserve(1024);
  for (auto _ : state) {
    buffer.assign(payload.data(), payload.size());
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_Copy1KiBBaseline);

void recordPayloads(benchmark::State& state, size_t size) {
  rpctrace::InitRpctrace();
  const std::string bytes(size, 'a');
  rpctrace::Payload hd;
  hd.Pay = bytes;
  hd.PayLen = static_cast<int64_t>(size);
  const sample::Parameter type;
  rpctrace::Trace t;
  t.Start(core::Context::Background(), "bench", "Svc.Method");
  for (auto _ : state) t.RecordPayload(hd, type);
  t.Finish(nullptr);
}

void BM_RecordPayload1KiBKept(benchmark::State& state) { recordPayloads(state, 1024); }
BENCHMARK(BM_RecordPayload1KiBKept);

void BM_RecordPayload64KiBNotKept(benchmark::State& state) { recordPayloads(state, 64 * 1024); }
BENCHMARK(BM_RecordPayload64KiBNotKept);

}  // namespace

BENCHMARK_MAIN();
