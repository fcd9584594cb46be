// A reader of the published default configuration (OriginProductID) beside
// its floor: one atomic pointer load and a field read of the same record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>

#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/readers.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace {

using privacy::context::PrivacyContextDefaultConfig;

// Publishes a configuration with a product identifier, then times two ways of reading it: through
// OriginProductID, and through a local atomic pointer to the same record. Both benchmarks publish
// before their loops, so only the reads are timed.
void publishConfigured() {
  privacycontextdefaults::InitPrivacyContextDefaults();
  (void)privacycontextdefaults::defaultCfg.update([](PrivacyContextDefaultConfig& cfg) {
    cfg.set_source(PrivacyContextDefaultConfig::FLAG_OVERRIDE);
    cfg.set_origin_product_id(67108864);
    cfg.set_origin_product_id_source(PrivacyContextDefaultConfig::FLAG_OVERRIDE);
    return status::Status();
  });
}

void BM_OriginProductID(benchmark::State& state) {
  publishConfigured();
  for (auto _ : state) benchmark::DoNotOptimize(privacycontextdefaults::OriginProductID());
}
BENCHMARK(BM_OriginProductID);

void BM_AtomicLoadBaseline(benchmark::State& state) {
  publishConfigured();
  // The holder is asked for its record just once, here; the loop then loads this local atomic,
  // leaving the holder's own access cost out of the floor.
  std::atomic<const PrivacyContextDefaultConfig*> pointer{privacycontextdefaults::defaultCfg.config()};
  for (auto _ : state) {
    const PrivacyContextDefaultConfig* cfg = pointer.load(std::memory_order_acquire);
    // Tests presence and builds an optional, so the floor includes the branch and the wrapping of
    // the value as well as the load.
    benchmark::DoNotOptimize(cfg->has_origin_product_id() ? std::optional<int32_t>(cfg->origin_product_id())
                                                          : std::nullopt);
  }
}
BENCHMARK(BM_AtomicLoadBaseline);

}  // namespace

BENCHMARK_MAIN();
