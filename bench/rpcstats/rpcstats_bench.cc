// Recording one call on an existing leaf key of the statistics manager,
// beside the baseline of one series update under a mutex.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "net/rpc/rpcstats/internal.h"

namespace {

rpcstats::Stat oneCall() {
  rpcstats::Stat s;
  s.Elapsed = s.MinElapsed = s.MaxElapsed = s.ServerElapsed = std::chrono::milliseconds(3);
  s.RequestBytes = 100;
  s.ResponseBytes = 200;
  return s;
}

void BM_SeriesUnderMutexBaseline(benchmark::State& state) {
  rpcstats::Manager owner;
  auto series = timeseries::NewMinuteHourSeriesWithClock(
      [&owner] { return std::make_unique<rpcstats::bucket>(&owner); },
      std::make_shared<timeseries::defaultClock>());
  std::mutex mu;
  const rpcstats::Stat call = oneCall();
  for (auto _ : state) {
    std::lock_guard lock(mu);
    series->AddWithTime(call, core::Now());
  }
}
BENCHMARK(BM_SeriesUnderMutexBaseline);

void BM_ManagerAdd(benchmark::State& state) {
  rpcstats::Manager m;
  const rpcstats::Key key{.StatType = "S", .ServiceName = "svc", .PeerAddress = "*", .Command = "Get", .Role = "*"};
  const rpcstats::Stat call = oneCall();
  m.Add(key, call, core::Now());
  for (auto _ : state) m.Add(key, call, core::Now());
}
BENCHMARK(BM_ManagerAdd);

}  // namespace

BENCHMARK_MAIN();
