// The per-name limiters and their smoothed rates, on a fake time source.
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/format.h"
#include "perftools/tracing/proto/dravel_sampling_config.pb.h"

namespace bucketedsampler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FakeTime final : public TimeSource {
 public:
  core::Time Now() const override { return now; }
  // Time moves by explicit calls alone, which makes the elapsed times in these tests exact and
  // repeatable.
  void Advance(core::Duration d) { now += std::chrono::duration_cast<core::Time::duration>(d); }
  core::Time now = core::Time(seconds(1'700'000'000));
};

perftools::tracing::DravelSamplingConfig Config(const std::string& text) {
  perftools::tracing::DravelSamplingConfig config;
  // A parse failure is reported with the offending text but does not stop the test, which goes on
  // with whatever the message then holds.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// The default of 1e-6 a second means that a second grant for the same name needs about 1,000,000 s
// after the first. At 0.9 s the rate is 1 / 0.9, far above the limit, while a different name still
// gets its own free first event.
TEST(BucketedSamplerTest, EmptyConfigurationGrantsOnlyTheFirstEventOfAName) {
  FakeTime clock;
  BucketedSampler sampler(Config(""), clock);
  EXPECT_FLOAT_EQ(sampler.samplingParams().defaultSamplingRate, 1e-6F);
  EXPECT_TRUE(sampler.ShouldSample("Svc.M"));
  clock.Advance(milliseconds(900));
  EXPECT_FALSE(sampler.ShouldSample("Svc.M"));
  EXPECT_TRUE(sampler.ShouldSample("Svc.Other"));
}

// The unnamed entry sets the default rate to 0, so "Other.X" is refused before a limiter is made,
// even as a first event and even after 100 s of silence.
TEST(BucketedSamplerTest, ConfiguredNameIsGrantedAtItsRateAndOthersNever) {
  FakeTime clock;
  BucketedSampler sampler(Config(R"(span_config { sampling_rate: 0 }
                                    span_config { name: "Svc.M" sampling_rate: 10 })"),
                          clock);
  struct Step {
    core::Duration advance;
    const char* name;
    bool granted;
  };
  // Traced for "Svc.M" at limit 10: 50 ms after creation the rate is 1 / 0.05 = 20, refused; at
  // 100 ms it is 1 / 0.1 = 10, which is granted because the limit itself is allowed. The state is
  // then mass 1 over 0.1 s, so after 99 ms the rate is 1.5 / 0.149, about 10.07, refused, and
  // after 101 ms it is 1.5 / 0.151, about 9.93, granted.
  const Step steps[] = {
      {{}, "Other.X", false},          {{}, "Svc.M", true},  // first event: a new limiter
      {milliseconds(50), "Svc.M", false}, {milliseconds(50), "Svc.M", true},  // 0.1 s after the grant
      {milliseconds(99), "Svc.M", false}, {milliseconds(2), "Svc.M", true},
      {seconds(100), "Other.X", false},
  };
  int i = 0;
  for (const Step& step : steps) {
    clock.Advance(step.advance);
    EXPECT_EQ(sampler.ShouldSample(step.name), step.granted) << "step " << i;
    ++i;
  }
}

// Written by the location sink below (registered once, for the whole process).
std::vector<std::string> placed;

TEST(BucketedSamplerTest, NamesAreNormalisedAndEntriesNamedEitherWay) {
  logging::InitLog();
  // Where each ERROR record says it was written, as "file:line".
  static auto* errors = [] {
    auto* sink = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
      if (meta.severity != logging::Severity::kError) return false;
      placed.push_back(core::Sprintf("%s:%d", meta.file, meta.line));
      return true;
    });
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  // Drops what the sink has gathered so far, so that the comparison below sees the records of this
  // test.
  errors->Take();
  const std::string lonely = R"(Dravel SpanSamplingConfig with only family: family: "Lonely" sampling_rate: 7)";
  // The first and last entries both name "Svc.M", once split and once whole, so the later 5 must
  // replace the 3. "Recv.Svc.N" must be stored without its prefix, and the entry with only a
  // family must leave no rate behind.
  const auto config = Config(R"(span_config { family: "Svc" name: "M" sampling_rate: 3 }
                                span_config { family: "Lonely" sampling_rate: 7 }
                                span_config { name: "Recv.Svc.N" sampling_rate: 4 }
                                span_config { name: "Svc.M" sampling_rate: 5 })");
  placed.clear();
  // Must stay directly above the NewSamplingParams call, since the expected location is computed
  // as the next line.
  const int line = __LINE__ + 1;
  const SamplingParams params = NewSamplingParams(config);
  EXPECT_EQ(errors->Take(), std::vector<std::string>{lonely});
  // The record names the line that asked for the rates.
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(placed[0].ends_with(core::Sprintf("bucketedsampler_test.cc:%d", line))) << placed[0];
  const std::map<std::string, float, std::less<>> want = {{"Svc.M", 5}, {"Svc.N", 4}};
  EXPECT_EQ(params.samplingRates, want);
  // No entry here is unnamed, so the built-in default has to survive.
  EXPECT_FLOAT_EQ(params.defaultSamplingRate, 1e-6F);

  // Both halves of a call share the name's limiter. An entry the sampler
  // skips names the sampler's own line that asked for the rates.
  FakeTime clock;
  placed.clear();
  BucketedSampler sampler(Config(R"(span_config { sampling_rate: 0 } span_config { name: "Svc.M" sampling_rate: 1 }
                                    span_config { family: "Lonely" sampling_rate: 7 })"),
                          clock);
  EXPECT_EQ(errors->Take(), std::vector<std::string>{lonely});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_NE(placed[0].find("/bucketedsampler.cc:"), std::string::npos) << placed[0];
  EXPECT_FALSE(placed[0].ends_with(":1")) << placed[0];
  // The limiter is made under the "Recv." form and then asked under all three forms. At 0.5 s the
  // rate is 1 / 0.5 = 2, above the limit of 1, and both refusals leave the state unchanged; at 1 s
  // it is 1 / 1 = 1 and is granted.
  EXPECT_TRUE(sampler.ShouldSample("Recv.Svc.M"));
  clock.Advance(milliseconds(500));
  EXPECT_FALSE(sampler.ShouldSample("Sent.Svc.M"));
  EXPECT_FALSE(sampler.ShouldSample("Svc.M"));
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(sampler.ShouldSample("Sent.Svc.M"));
}

TEST(BucketedSamplerTest, ForcedEventsUseUpTheBudget) {
  FakeTime clock;
  BucketedSampler sampler(Config(R"(span_config { sampling_rate: 1 })"), clock);
  EXPECT_TRUE(sampler.ShouldSample("Svc.M"));
  clock.Advance(milliseconds(10));
  // The rate is 1 / 0.01 = 100, and the recorded state becomes mass 1 over 0.01 s. An immediate
  // second request then sees 1.5 / 0.005 = 300.
  EXPECT_FALSE(sampler.ForceSample("Svc.M"));  // over the limit, and counted all the same
  EXPECT_FALSE(sampler.ShouldSample("Svc.M"));
  // 1.01 s after the first event: granted had the forced one not counted.
  clock.Advance(seconds(1));
  // The rate is 1.5 / (0.005 + 1), about 1.49, still above 1. A further second brings it to 1.5 /
  // 2.005, about 0.75, which is granted.
  EXPECT_FALSE(sampler.ShouldSample("Svc.M"));
  clock.Advance(seconds(1));
  EXPECT_TRUE(sampler.ShouldSample("Svc.M"));
}

TEST(BucketedSamplerTest, LimiterCountIsBounded) {
  FakeTime clock;
  BucketedSampler sampler(Config(R"(span_config { sampling_rate: 1 })"), clock);
  // Each distinct name takes one limiter and is granted as a first event, which fills the map
  // exactly to its bound.
  for (size_t i = 0; i < BucketedSampler::kMaxLimiters; ++i) {
    ASSERT_TRUE(sampler.ShouldSample("Svc.M" + std::to_string(i))) << i;
  }
  EXPECT_FALSE(sampler.ShouldSample("Svc.Late"));
  EXPECT_FALSE(sampler.ForceSample("Svc.Late"));
  // Two seconds bring "Svc.M0" down to a rate of 1 / 2, so it is granted, whereas waiting does not
  // help a name that has no limiter.
  clock.Advance(seconds(2));
  EXPECT_TRUE(sampler.ShouldSample("Svc.M0"));
  EXPECT_FALSE(sampler.ShouldSample("Svc.Late"));
}

TEST(SmoothedRateTest, RefusedEventChangesNothing) {
  FakeTime clock;
  SmoothedRate rate(clock, 0.5);
  clock.Advance(milliseconds(1));
  // The call answers 1 / 0.001 = 1000 although the event is refused; the next check, 1 s after
  // construction, gives exactly 1 / 1 because the mass is still 0 beforehand.
  EXPECT_DOUBLE_EQ(rate.RecordEventIfWithinLimit(1, 1), 1000);
  clock.Advance(milliseconds(999));
  // Had the refused event been kept, the rate would be about 1.5 / 0.999.
  EXPECT_DOUBLE_EQ(rate.RecordEventIfWithinLimit(1, 1), 1);
  clock.Advance(seconds(2));
  // The event at 1 s was kept, leaving mass 1 over 1 s, so two seconds later the mass is 1 + 0.5
  // and the time 0.5 + 2.
  EXPECT_DOUBLE_EQ(rate.RecordEventIfWithinLimit(1, 1), 1.5 / 2.5);
}

// With a steady period p, mass tends to 2 and smoothed seconds to 2p, so their quotient is 1 / p
// whatever the decay does to each.
TEST(SmoothedRateTest, RegularEventsSettleAtTheirFrequency) {
  for (double period : {0.01, 0.5, 3.0}) {
    FakeTime clock;
    SmoothedRate rate(clock, 0.5);
    double last = 0;
    for (int i = 0; i < 60; ++i) {
      clock.Advance(std::chrono::nanoseconds(static_cast<int64_t>(period * 1e9)));
      // The infinite limit has every event recorded; a refusal would stretch the next interval and
      // spoil the steady period.
      last = rate.RecordEventIfWithinLimit(1, std::numeric_limits<double>::infinity());
    }
    // The tolerance scales with the expected rate, so the short and long periods are held to the
    // same relative precision.
    EXPECT_NEAR(last, 1 / period, 1e-9 / period) << period;
  }
}

}  // namespace
}  // namespace bucketedsampler
