// Starting spans: identifiers, every kind of sampling decision, the time tag,
// the initiator identifier and the debug-log span.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"
#include "perftools/tracing/proto/dravel_sampling_config.pb.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "util/status/status.h"

namespace trace {
namespace {

using std::chrono::seconds;

// The limit of the default period: 2^64 / 131072 = 2^47. This identifier is the last one selected
// and the next one the first refused.
constexpr uint64_t kTwo47 = uint64_t{1} << 47;
constexpr Mask kLowBits = 0x00ffffff;  // the mask without its time tag

// Initiator identifiers carry the effective user in their low 32 bits; the expectations are built
// from this value.
const uint64_t kUid = geteuid();

// Each test starts with all but normal sampling switched off, so that a test sees only the kind of
// decision it turns on. The flags outlive a test, hence TearDown() sets them again, this time with
// the skeletal period at 10000.
class SpanTest : public testing::Test {
 protected:
  void SetUp() override {
    InitTrace();
    logging::InitLog();
    clearIntervalForTest();
    SetFlags({{"dravel_trace_period", "131072"},
              {"dravel_skeletal_trace_period", "0"},
              {"disable_forced_tracing", "false"},
              {"dravel_experimental_speculative_tracing_probability", "0"},
              {"dravel_enable_bucketed_sampling", "false"}});
  }
  void TearDown() override {
    clearIntervalForTest();
    setBucketedSampler(nullptr);
    SetFlags({{"dravel_trace_period", "131072"},
              {"dravel_skeletal_trace_period", "10000"},
              {"disable_forced_tracing", "false"},
              {"dravel_experimental_speculative_tracing_probability", "0"},
              {"dravel_enable_bucketed_sampling", "false"}});
  }
  // ASSERT_FALSE needs a function returning void, and on failure it leaves only this helper, not
  // the test that called it.
  static void SetFlags(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) ASSERT_FALSE(flag::Set(name, value)) << name;
  }
  // A root span with this trace identifier.
  static void StartRoot(Span& span, uint64_t traceID, std::string_view name = "Svc.Method") {
    // With the trace identifier preset, Start() draws one number only, the span's own identifier.
    // A traceID of 0 would be replaced by a drawn one.
    span.TraceID = traceID;
    Start(span, nullptr, ClientType, name);
  }

  // Time moves only when a test advances it, which fixes time tags, start times, expiries and the
  // pause between log messages.
  core::FakeClock clock_;
  // Identifiers 1000, 1001, ... (a 0 is skipped by the generator).
  uint64_t next_id_ = 1000;
  // Declared after next_id_, which its function reads and raises. The counter is a plain member,
  // so this generator must not be used from several threads.
  core::Replaceable<uint64_t()>::Scoped random_ = RandomOp().ScopedReplace([this] { return next_id_++; });
};

TEST_F(SpanTest, NormalSamplingByPeriod) {
  // The limits are checked directly first, so that a failing case below can be told apart from
  // wrong arithmetic.
  EXPECT_EQ(maxSampleID(131072), kTwo47);
  EXPECT_EQ(maxSampleID(1), UINT64_MAX);
  EXPECT_EQ(maxSampleID(0), 0u);
  struct Case {
    const char* period;
    uint64_t traceID;
    bool traced;
    double probability;
  };
  // The first two cases stand on either side of the limit. The last two are the extremes: period 1
  // takes even the largest identifier, period 0 not even the smallest.
  const Case cases[] = {
      {"131072", kTwo47, true, 1.0 / 131072},
      {"131072", kTwo47 + 1, false, 0},
      {"1", UINT64_MAX, true, 1},
      {"0", 1, false, 0},
  };
  for (const Case& c : cases) {
    SetFlags({{"dravel_trace_period", c.period}});
    Span span;
    StartRoot(span, c.traceID);
    EXPECT_EQ(TracingEnabled(&span), c.traced) << c.period << " " << c.traceID;
    // The time tag is masked off; what remains must be the plain tracing bit, without the forced
    // one.
    EXPECT_EQ(span.Mask & kLowBits, c.traced ? MaskRPCTracingOn : 0u) << c.period;
    EXPECT_EQ(span.SamplingProbability, c.probability) << c.period;
    EXPECT_EQ(span.ID, 1000u);
    EXPECT_EQ(span.ParentID, 0u);
    EXPECT_EQ(span.Type, ClientType);
    // Only the user part is compared, since a higher bit depends on the stats fingerprint of the
    // trace.
    EXPECT_EQ(span.InitiatorID & 0xffffffff, c.traced ? kUid : 0) << c.period;
    // Every case expects the span identifier 1000, so the counter goes back.
    next_id_ = 1000;
  }
  // A trace identifier is drawn when none was preset; 0 is never one.
  next_id_ = 0;
  Span drawn;
  Start(drawn, nullptr, LocalType, "x");
  // The generator offers 0, which is thrown away, then 1 for the span and 2 for the trace: the
  // span's identifier is drawn first.
  EXPECT_EQ(drawn.ID, 1u);
  EXPECT_EQ(drawn.TraceID, 2u);
}

TEST_F(SpanTest, PresetProbabilityHoldsOnlyWithoutOverride) {
  struct Case {
    bool override_active;
    uint64_t traceID;
    bool traced;
    double probability;
  };
  // The preset 0.25 gives the limit 2^64 / 4 = 2^62. Under the override the preset is ignored and
  // the limit is 2^64 / 2^20 = 2^44, so 2^62 is refused and 2^44 is the last one taken.
  const Case cases[] = {
      {false, uint64_t{1} << 62, true, 0.25},       // period 4
      {false, (uint64_t{1} << 62) + 1, false, 0},
      {true, uint64_t{1} << 62, false, 0},           // the override's period 2^20
      {true, uint64_t{1} << 44, true, 1.0 / (1 << 20)},
  };
  for (const Case& c : cases) {
    // An override stored by the previous case would still be valid, as the clock does not move.
    clearIntervalForTest();
    if (c.override_active) setInterval(1 << 20, clock_.Get() + seconds(10));
    Span span;
    // Must be set before the span starts, because Start() reads it as an input and then overwrites
    // it.
    span.SamplingProbability = 0.25;
    StartRoot(span, c.traceID);
    EXPECT_EQ(TracingEnabled(&span), c.traced) << c.traceID;
    EXPECT_EQ(span.SamplingProbability, c.probability) << c.traceID;
  }
}

TEST_F(SpanTest, ChildInheritsTheDecision) {
  SetFlags({{"dravel_trace_period", "1"}});
  Span parent;
  StartRoot(parent, 77);
  ASSERT_TRUE(TracingEnabled(&parent));
  // With period 0 a fresh decision would refuse the trace, so a traced child can only have taken
  // the decision from its parent. The skeletal flag is switched on to show that a child does not
  // decide that either.
  SetFlags({{"dravel_trace_period", "0"}, {"dravel_skeletal_trace_period", "1000"}});

  Span child;
  Start(child, &parent, ServerType, "child");
  EXPECT_EQ(child.TraceID, 77u);
  EXPECT_EQ(child.ParentID, parent.ID);
  // The whole mask is compared, so the time tag has to be inherited too.
  EXPECT_EQ(child.Mask, parent.Mask);
  EXPECT_EQ(child.SamplingProbability, 1);
  // The child loses bit 33 and keeps the rest of the parent's identifier.
  EXPECT_EQ(child.InitiatorID, parent.InitiatorID & ~(uint64_t{1} << 33));
  EXPECT_EQ(parent.NumChildren.load(), 1);
}

// Threads let through one gate together, round after round, start children
// of one parent: every child is counted.
TEST_F(SpanTest, ConcurrentChildrenAreAllCounted) {
  constexpr int kThreads = 4;
  // Per thread; the gate lines the threads up again every round, so their
  // starts overlap even when the scheduler lets one run ahead.
  constexpr int kRounds = 50, kChildren = 500;
  SetFlags({{"dravel_trace_period", "1"}});
  Span parent;
  StartRoot(parent, 77);
  // The fixture's generator raises an unguarded counter, which would be a data race here; a
  // constant shares nothing between the threads.
  core::Replaceable<uint64_t()>::Scoped random = RandomOp().ScopedReplace([] { return uint64_t{5}; });
  std::barrier gate(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        gate.arrive_and_wait();
        for (int i = 0; i < kChildren; ++i) {
          Span c;
          Start(c, &parent, LocalType, "c");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 4 threads times 50 rounds times 500 children make 100000; an increment lost between threads
  // would leave the count short.
  EXPECT_EQ(parent.NumChildren.load(), kThreads * kRounds * kChildren);
}

TEST_F(SpanTest, InitiatorIdentifier) {
  struct Case {
    Mask parentMask;
    uint64_t parentInitiator;
    uint64_t childInitiator;
  };
  // A traced parent without an initiator gives the child 1. Otherwise bit 33 is taken away,
  // turning 0x403... into 0x401..., while the stats bit in 0x423... survives as 0x421.... An
  // untraced parent with none passes on 0.
  const Case cases[] = {
      {MaskSkeletalTracingOn, 0, 1},
      {MaskRPCTracingOn, 0, 1},
      {MaskRPCTracingOn, 0x40300000000 | kUid, 0x40100000000 | kUid},
      {MaskSpeculativeCollectingOn | MaskForced, 0x42300000000 | kUid, 0x42100000000 | kUid},
      {0, 0, 0},
  };
  SetFlags({{"dravel_trace_period", "0"}});
  for (const Case& c : cases) {
    Span parent;
    // The parent is filled in by hand and not started; its trace identifier must not be 0, or
    // Start() would treat the child as a root.
    parent.TraceID = 9;
    parent.ID = 10;
    parent.Mask = c.parentMask;
    parent.InitiatorID = c.parentInitiator;
    Span child;
    Start(child, &parent, LocalType, "child");
    EXPECT_EQ(child.InitiatorID, c.childInitiator) << c.parentMask;
  }
  // With the stats flags at their defaults (on, 5): the fingerprint of 7
  // passes, that of 1 does not.
  SetFlags({{"dravel_trace_period", "1"}});
  // These two conditions are asserted first because the expectations below rest on them: if the
  // hash changed, the failure would show here.
  ASSERT_TRUE(shouldSampleWithFingerprintMethod(7, 5));
  ASSERT_FALSE(shouldSampleWithFingerprintMethod(1, 5));
  Span seven, one;
  StartRoot(seven, 7);
  StartRoot(one, 1);
  // The stats mark is bit 37, the difference between 0x42300000000 and 0x40300000000.
  EXPECT_EQ(seven.InitiatorID, 0x42300000000 | kUid);
  EXPECT_EQ(one.InitiatorID, 0x40300000000 | kUid);
}

// Values the two flags accept that name no probability: a speculative
// probability outside (0, 1] (NaN included) selects nothing, and a stats
// inverse probability of 0 or less marks no trace, so no 1 / N is ever taken
// of it.
TEST_F(SpanTest, ProbabilityFlagsOutsideTheirRangeSampleNothing) {
  SetFlags({{"dravel_trace_period", "0"}});
  // A value of 1.5 taken as it is would give a period below 1, and maxSampleID() would then select
  // every trace. The range check in periodOfProbability() turns it into 0 instead.
  for (const char* q : {"NaN", "-1", "-Inf", "1.5", "+Inf"}) {
    SetFlags({{"dravel_experimental_speculative_tracing_probability", q}});
    Span span;
    // Identifier 5 is so small that almost any nonzero limit would select it, so a value wrongly
    // let through would show.
    StartRoot(span, 5);
    EXPECT_FALSE(TracingEnabledAnyKind(&span)) << q;
  }
  SetFlags({{"dravel_experimental_speculative_tracing_probability", "0"}, {"dravel_trace_period", "1"}});
  for (const char* n : {"0", "-5"}) {
    SetFlags({{"numora_dravel_proto_inverse_probability", n}});
    EXPECT_FALSE(shouldSampleWithFingerprintMethod(7, std::atoll(n))) << n;
    // Trace 7 is marked at the default of 5, so the missing bit 37 comes from the flag's value and
    // not from the hash.
    Span seven;
    StartRoot(seven, 7);
    EXPECT_EQ(seven.InitiatorID, 0x40300000000 | kUid) << n;
  }
  // The fixture does not reset this flag, so the test does.
  SetFlags({{"numora_dravel_proto_inverse_probability", "5"}});
}

TEST_F(SpanTest, TimeTagOfRootSpans) {
  SetFlags({{"dravel_trace_period", "0"}});
  // The tag changes at each full 900 seconds: 899 still gives 1 and 900 gives 2. 215999 / 900 is
  // 239, tag 240, and at 216000 the count starts over.
  const struct {
    int64_t seconds;
    Mask tag;
  } cases[] = {{0, 1}, {899, 1}, {900, 2}, {215999, 240}, {216000, 1}};
  for (const auto& c : cases) {
    // Advance() takes a distance, so the current reading is subtracted to reach the absolute time
    // of the case.
    clock_.Advance(core::Time(seconds(c.seconds)) - clock_.Get());
    Span span;
    StartRoot(span, 5);
    // With no kind of sampling chosen, the tag is the whole mask.
    EXPECT_EQ(span.Mask, c.tag << 24) << c.seconds;
    EXPECT_EQ(span.start_, unixtime::Nano(c.seconds * 1'000'000'000)) << c.seconds;
  }
}

TEST_F(SpanTest, SkeletalSampling) {
  SetFlags({{"dravel_trace_period", "0"}, {"dravel_skeletal_trace_period", "10000"}});
  // Both answers follow from the hash: at this period 11383 is selected and 1 is not. The spans
  // below use the same two identifiers.
  EXPECT_TRUE(ShouldSkeletallySampleTraceID(11383, 10000));
  EXPECT_FALSE(ShouldSkeletallySampleTraceID(1, 10000));
  Span root;
  StartRoot(root, 11383);
  EXPECT_EQ(root.Mask & kLowBits, MaskSkeletalTracingOn);
  EXPECT_EQ(root.RelativeSkeletalSamplingProbability, 1.0 / 10000);
  // Skeletal tracing counts for the any-kind question only; a span with just this bit is not
  // traced in the narrower sense.
  EXPECT_FALSE(TracingEnabled(&root));
  EXPECT_TRUE(TracingEnabledAnyKind(&root));
  // The user part and the stats bit are masked off, because they depend on who runs the test and
  // on the stats fingerprint.
  EXPECT_EQ(root.InitiatorID & ~uint64_t{0xffffffff} & ~(uint64_t{1} << 37), 0x40300000000u);

  Span child;
  Start(child, &root, LocalType, "child");
  EXPECT_EQ(child.Mask & kLowBits, MaskSkeletalTracingOn);
  // The child takes the skeletal bit with the mask, but the relative probability is stored only on
  // the span that made the decision.
  EXPECT_EQ(child.RelativeSkeletalSamplingProbability, 0);

  Span unselected;
  StartRoot(unselected, 1);
  EXPECT_EQ(unselected.Mask & kLowBits, 0u);
  EXPECT_FALSE(TracingEnabledAnyKind(&unselected));

  SetFlags({{"dravel_skeletal_trace_period", "0"}});
  // The same identifier was selected above, so only the period of 0 can refuse it.
  EXPECT_FALSE(ShouldSkeletallySampleTraceID(11383, 0));
  Span never;
  StartRoot(never, 11383);
  EXPECT_FALSE(TracingEnabledAnyKind(&never));
  EXPECT_FALSE(TracingEnabled(nullptr));
  EXPECT_FALSE(TracingEnabledAnyKind(nullptr));
}

// A sampler that grants the names it is given and records what it was asked.
class FakeSampler final : public bucketedsampler::BucketedSampler {
 public:
  // The base class gets an empty configuration; its rates play no part, as RecordEvent() is
  // overridden below.
  explicit FakeSampler(std::string granted)
      : BucketedSampler(perftools::tracing::DravelSamplingConfig(), bucketedsampler::systemClock()),
        granted_(std::move(granted)) {}
  bool RecordEvent(std::string_view name, bool force) override {
    // The suffix notes whether the span was already traced when it was reported, which lets a test
    // check both the order and the kind of calls.
    calls.push_back(std::string(name) + (force ? " forced" : ""));
    return name == granted_;
  }
  std::vector<std::string> calls;

 private:
  std::string granted_;
};

TEST_F(SpanTest, ForcedKindsAndDisableForcedTracing) {
  SetFlags({{"dravel_trace_period", "0"}, {"disable_forced_tracing", "true"}});
  Span span;
  StartRoot(span, 5);
  AlwaysSample(span);
  AlwaysSpeculativelySample(span);
  TailSample(span);
  // All three explicit operations obey the flag, so the mask is still empty.
  EXPECT_EQ(span.Mask & kLowBits, 0u);

  // The bucketed sampler can still force a span.
  SetFlags({{"dravel_enable_bucketed_sampling", "true"}});
  auto owned = std::make_unique<FakeSampler>("Svc.Granted");
  // Ownership passes to the process-wide slot, so a plain pointer is kept for reading the calls.
  // It stays valid until TearDown() removes the sampler.
  FakeSampler* sampler = owned.get();
  setBucketedSampler(std::move(owned));
  Span granted;
  StartRoot(granted, 5, "Svc.Granted");
  // A grant goes around disable_forced_tracing, which is still set here.
  EXPECT_EQ(granted.Mask & kLowBits, MaskRPCTracingOn | MaskForced);
  EXPECT_EQ(granted.SamplingProbability, 1);
  EXPECT_EQ(granted.InitiatorID & 0xffffffff, kUid);
  Span refused;
  StartRoot(refused, 5, "Svc.Other");
  EXPECT_FALSE(TracingEnabled(&refused));
  // Period 1 makes the normal decision trace the next span first, so the sampler only hears of it,
  // with the forced mark.
  SetFlags({{"dravel_trace_period", "1"}});
  Span traced;
  StartRoot(traced, 5, "Svc.Traced");
  EXPECT_EQ(sampler->calls, (std::vector<std::string>{"Svc.Granted", "Svc.Other", "Svc.Traced forced"}));
}

TEST_F(SpanTest, SpeculativeTailAndNeverSampling) {
  SetFlags({{"dravel_experimental_speculative_tracing_probability", "1"}});
  Span speculative;
  StartRoot(speculative, kTwo47 + 1);  // not selected by the period
  EXPECT_EQ(speculative.Mask & kLowBits, MaskSpeculativeCollectingOn | MaskForced);
  // Speculative collection does not set a probability, so the one of the normal decision stays
  // although that decision refused the trace.
  EXPECT_EQ(speculative.SamplingProbability, 1.0 / 131072);
  EXPECT_TRUE(TracingEnabled(&speculative));

  // Only the full and skeletal bits are cleared, so the span is still collected speculatively but
  // its probability is gone.
  NeverSample(speculative);
  EXPECT_TRUE(TracingEnabled(&speculative));
  EXPECT_EQ(speculative.SamplingProbability, 0);

  Span tail;
  StartRoot(tail, kTwo47 + 1);
  const Mask tag = tail.Mask & ~kLowBits;
  TailSample(tail);
  // The full bit 0x1 joins the forced bit 0x2 and the speculative bit 0x8000, and the time tag is
  // unchanged.
  EXPECT_EQ(tail.Mask, tag | 0x8003);
  EXPECT_EQ(tail.SamplingProbability, 1);

  SetFlags({{"dravel_experimental_speculative_tracing_probability", "0"}});
  Span untraced;
  StartRoot(untraced, kTwo47 + 1);
  // Nothing was being collected for this span, so tail sampling has nothing to turn into a full
  // trace.
  TailSample(untraced);
  EXPECT_EQ(untraced.Mask & kLowBits, 0u);
  AlwaysSpeculativelySample(untraced);
  EXPECT_EQ(untraced.Mask & kLowBits, MaskSpeculativeCollectingOn | MaskForced);
  AlwaysSample(untraced);
  // Forcing adds the full bit and keeps the speculative one, unlike a normal selection, which
  // clears it.
  EXPECT_EQ(untraced.Mask & kLowBits, MaskSpeculativeCollectingOn | MaskForced | MaskRPCTracingOn);

  Span skeletal;
  StartRoot(skeletal, kTwo47 + 1);
  // The direct call sets the bit although the fixture has the skeletal period at 0.
  TestOnlyAlwaysSkeletallySample(skeletal, skeletaltracing::Access{});
  EXPECT_EQ(skeletal.Mask & kLowBits, MaskSkeletalTracingOn);
  EXPECT_EQ(skeletal.RelativeSkeletalSamplingProbability, 1);
  EXPECT_NE(skeletal.InitiatorID, 0u);
}

TEST_F(SpanTest, InflationarySampling) {
  SetFlags({{"dravel_trace_period", "0"}});
  const struct {
    double probability;
    bool traced;
    double stored;
  } cases[] = {{1.5, true, 1}, {-1, false, 0}, {std::nan(""), false, 0}, {0.5, true, 0.5}};
  for (const auto& c : cases) {
    Span span;
    StartRoot(span, 5);
    InflationarySample(span, c.probability);
    EXPECT_EQ(TracingEnabled(&span), c.traced) << c.probability;
    // A refused span shows the 0 that Start() left there, not the probability asked for.
    EXPECT_EQ(span.SamplingProbability, c.stored) << c.probability;
  }
  // The mend: a probability that is not a number samples nothing, also from
  // the speculative flag.
  EXPECT_EQ(periodOfProbability(std::nan("")), 0);
  SetFlags({{"dravel_experimental_speculative_tracing_probability", "NaN"}});
  Span speculative;
  StartRoot(speculative, 5);
  EXPECT_FALSE(TracingEnabledAnyKind(&speculative));

  SetFlags({{"dravel_trace_period", "4"}});
  Span traced;
  StartRoot(traced, 5);
  InflationarySample(traced, 1);
  // The span was already traced with 1 / 4, and that probability must not be replaced by the later
  // 1.
  EXPECT_EQ(traced.SamplingProbability, 0.25);
}

// Gives the same decision for any name, so each case controls exactly what the child meets.
class FixedChildSampler final : public ChildSampler {
 public:
  explicit FixedChildSampler(ChildSamplerDecision d) : d_(d) {}
  ChildSamplerDecision MakeDecision(std::string_view) override { return d_; }

 private:
  ChildSamplerDecision d_;
};

TEST_F(SpanTest, ChildDecimation) {
  SetFlags({{"dravel_trace_period", "2"}});
  const struct {
    ChildSamplerDecision decision;
    bool traced;
    Mask low;
    double probability;
  } cases[] = {
      {{false, 1}, false, 0, 0},
      {{true, 0.5}, true, MaskRPCTracingOn, 0.25},
      {{true, 0}, true, MaskRPCTracingOn | MaskForced, 0},
  };
  for (const auto& c : cases) {
    Span parent;
    StartRoot(parent, 5);
    // The child sampler is attached after the parent has started; it is asked only when a child
    // starts.
    parent.ChildSampler = std::make_shared<FixedChildSampler>(c.decision);
    Span child;
    Start(child, &parent, LocalType, "child");
    EXPECT_EQ(TracingEnabled(&child), c.traced) << c.decision.RelativeProbability;
    EXPECT_EQ(child.Mask & kLowBits, c.low) << c.decision.RelativeProbability;
    EXPECT_EQ(child.SamplingProbability, c.probability) << c.decision.RelativeProbability;
  }
}

struct FakeMarblot final : MarblotSpan {
  MarblotSpanOptions options;
};

TEST_F(SpanTest, DebugLogSpanOfAChild) {
  // Never deleted, because the sink is still registered when the test ends.
  auto* errors = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kError; });
  logging::RegisterTextSink(*errors);
  // Empty at first, so the maker succeeds; the maker holds a reference, and filling this in later
  // makes it fail.
  core::Error failure;
  auto made = NewMarblotSpanOp().ScopedReplace(
      [&](const MarblotSpanOptions& o) -> core::Result<std::shared_ptr<MarblotSpan>> {
        if (failure) return failure;
        auto span = std::make_shared<FakeMarblot>();
        span->options = o;
        return std::shared_ptr<MarblotSpan>(span);
      });
  SetFlags({{"dravel_trace_period", "1"}});
  Span parent;
  StartRoot(parent, 5);
  Span without;
  Start(without, &parent, LocalType, "no bit");
  EXPECT_EQ(GetMarblotSpan(without), nullptr);

  // Children copy the mask, so the bit set here reaches them; without a debug-log span on the
  // parent there is still nothing to attach to.
  parent.Mask |= MaskMarblotTracingOn;
  Span noParentSpan;
  Start(noParentSpan, &parent, LocalType, "no parent span");
  EXPECT_EQ(GetMarblotSpan(noParentSpan), nullptr);

  const auto parentMarblot = std::make_shared<FakeMarblot>();
  SetMarblotSpan(parent, parentMarblot);
  Span child;
  Start(child, &parent, LocalType, "child");
  const auto* got = dynamic_cast<const FakeMarblot*>(GetMarblotSpan(child).get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->options.name, "child");
  EXPECT_EQ(got->options.trace_id, 5u);
  EXPECT_EQ(got->options.span_id, child.ID);
  // The new span must hang under the parent's own debug-log span, the very same object.
  EXPECT_EQ(got->options.parent, parentMarblot);

  failure = core::Errorf("no adapter");
  // The failures come at 0, 100 and 200 seconds, inside one pause of 300 seconds, so only the
  // first is logged. The last Advance() brings the clock to 300.
  for (int i = 0; i < 3; ++i) {
    Span failed;
    Start(failed, &parent, LocalType, "failed");
    EXPECT_EQ(GetMarblotSpan(failed), nullptr);
    clock_.Advance(seconds(100));
  }
  EXPECT_EQ(errors->Take(), std::vector<std::string>{"Failed to create MarblotSpan: no adapter"});
  Span late;
  Start(late, &parent, LocalType, "late");
  // At 300 seconds the pause is over and the next failure is logged. The earlier message is not
  // here again, since Take() removes what it returns.
  EXPECT_EQ(errors->Take(), std::vector<std::string>{"Failed to create MarblotSpan: no adapter"});
}

TEST_F(SpanTest, TextFormAndContext) {
  Span span;
  span.TraceID = 0xabc;
  span.ID = 0x12;
  span.ParentID = 0x34;
  span.Mask = 0x1000011;
  span.Type = ServerType;
  span.SamplingProbability = 0.25;
  span.InitiatorID = 0x40300000001;
  span.NumChildren = 3;
  // Quotes in the name check that the text form escapes them.
  span.name_ = "Svc.\"M\"";
  // Identifiers and mask print as hexadecimal without a prefix, the type as a number, and a
  // missing status as <nil>.
  EXPECT_EQ(String(span),
            "name: \"Svc.\\\"M\\\"\",TraceID: abc, ID: 12, ParentID: 34, Mask: 1000011, Type: 2, Status: <nil>, "
            "SamplingProbability: 0.25, InitiatorID: 40300000001, NumChildren: 3");

  const core::Context held = core::WithValue(core::Context::Background(), tracekey::Key(), &span);
  EXPECT_EQ(FromContext(held), (std::pair<Span*, bool>{&span, true}));
  // A value of another type under the same key must count as absent and must not throw.
  const core::Context other = core::WithValue(core::Context::Background(), tracekey::Key(), std::string("x"));
  EXPECT_EQ(FromContext(other), (std::pair<Span*, bool>{nullptr, false}));
  EXPECT_EQ(FromContext(core::Context::Background()), (std::pair<Span*, bool>{nullptr, false}));
}

}  // namespace
}  // namespace trace
