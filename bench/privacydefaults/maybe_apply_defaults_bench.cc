// The process defaults applied to an absent outgoing context on an untraced
// span (configuration: a product identifier, two purposes and a bit string),
// beside a baseline that copies the resulting context once.
#include <benchmark/benchmark.h>

#include <memory>

#include "perftools/tracing/trace/trace.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/privacycontext/maybe_apply_defaults.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextDefaultConfig;

// Publishes a default configuration, then times either MaybeApplyDefaults on an empty result
// pointer or a plain copy of the message that call produced. Both benchmarks build the same
// context around a local span, and setup stays outside the timed loops. The copy shows how much of
// the cost is just creating such a message.
void publishConfigured() {
  privacycontext::InitPrivacyContext();
  (void)privacycontextdefaults::defaultCfg.update([](PrivacyContextDefaultConfig& cfg) {
    cfg.set_source(PrivacyContextDefaultConfig::FLAG_OVERRIDE);
    cfg.set_origin_product_id(67108864);
    cfg.add_processing_purpose(static_cast<privacy::data_governance::attributes::ProcessingPurpose_Purpose>(7));
    cfg.add_processing_purpose(static_cast<privacy::data_governance::attributes::ProcessingPurpose_Purpose>(18));
    cfg.set_bitfield_set(std::string("\x08\x10", 2));
    cfg.set_bitfield_value(std::string("\x08\x10", 2));
    return status::Status();
  });
}

void BM_MaybeApplyDefaults(benchmark::State& state) {
  publishConfigured();
  trace::Span span;
  // The context carries the address of span, so span is declared first and outlives it.
  const core::Context ctx = core::WithValue(core::Context::Background(), tracekey::Key(), &span);
  for (auto _ : state) {
    // A fresh null pointer in each iteration keeps the call on the absent-context path; reusing pc
    // would hand it the previous result.
    std::unique_ptr<PrivacyContext> pc;
    status::Status st;
    privacycontext::MaybeApplyDefaults(ctx, pc, st);
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_MaybeApplyDefaults);

void BM_CopyResultBaseline(benchmark::State& state) {
  publishConfigured();
  trace::Span span;
  const core::Context ctx = core::WithValue(core::Context::Background(), tracekey::Key(), &span);
  std::unique_ptr<PrivacyContext> result;
  status::Status st;
  // Runs once, untimed; the loop below dereferences result, so it depends on this call having
  // filled it.
  privacycontext::MaybeApplyDefaults(ctx, result, st);
  for (auto _ : state) {
    auto copy = std::make_unique<PrivacyContext>(*result);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyResultBaseline);

}  // namespace

BENCHMARK_MAIN();
