// The tracing flags, the sampling interval and the bucketed sampler set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/fake_clock.h"
#include "net/proto2/prototextdetection/prototextdetection.h"
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/tracesink/tracesink.h"

namespace trace {
namespace {

using std::chrono::seconds;

// The flags, the stored sampling interval and the installed sampler belong to the whole process,
// so the fixture puts them back around each test and a test may change them without undoing it.
// The skeletal period is not among them: a test that changes that flag has to restore it itself.
class SamplingTest : public testing::Test {
 protected:
  void SetUp() override {
    InitTrace();
    // Set() hands back an error that tests true on failure, so ASSERT_FALSE demands that the flag
    // was accepted.
    ASSERT_FALSE(flag::Set("dravel_trace_period", "131072"));
    clearIntervalForTest();
  }
  void TearDown() override {
    clearIntervalForTest();
    // SetUp() does not remove the sampler, so it has to go here: BucketedSamplerSetUp expects none
    // to be installed when it begins.
    setBucketedSampler(nullptr);
    ASSERT_FALSE(flag::Set("dravel_trace_period", "131072"));
    ASSERT_FALSE(flag::Set("dravel_enable_bucketed_sampling", "false"));
    ASSERT_FALSE(flag::Set("dravel_sampling_config", ""));
  }
};

TEST_F(SamplingTest, FlagsWithTheirDefaultsAndUsage) {
  struct Want {
    const char* name;
    const char* def;
    const char* usage;
  };
  const Want wants[] = {
      {"dravel_trace_period", "131072", "inverse probability of an RPC being traced. zero means no tracing"},
      {"disable_forced_tracing", "false", "emergency flag to make Span.AlwaysSample() a no-op"},
      {"dravel_experimental_speculative_tracing_probability", "0", "probability of an RPC being speculatively traced."},
      {"dravel_enable_bucketed_sampling", "false",
       "When set the spans are bucket sampled, in which spans of every method/family are sampled at either a default "
       "rate or custom rate specified via DravelSamplingConfig."},
      {"dravel_sampling_config", "",
       "The dravel sampling config textproto of type perftools.tracing.DravelSamplingConfig for specifying custom "
       "sampling rates."},
      {"dravel_skeletal_trace_period", "10000",
       "Inverse probability of a skeletal RPC being traced. This must be either a multiple of 1000, between 0 and "
       "500000. Zero means no skeletal tracing."},
  };
  for (const Want& want : wants) {
    // The comparison uses the registered default and not the current value, so flags changed by
    // the fixture or by other tests do not matter.
    const flag::Flag* f = flag::Lookup(want.name);
    // An assertion, because the next checks dereference the pointer.
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->def_value, want.def) << want.name;
    EXPECT_EQ(f->usage, want.usage) << want.name;
  }
  EXPECT_EQ(TraceHeader(), "X-Velmor-Draveltraceinfo");
}

TEST_F(SamplingTest, RestrictedTracePeriodAcceptsOnlyThousandsUpToTheBound) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  // Each rejected text breaks one rule: 1500 lies in the range but is no multiple, while -1000 and
  // 501000 are multiples outside the range. 500000 is the last accepted value and 501000 the next
  // multiple after it.
  const Case cases[] = {
      {"0", nullptr},
      {"1000", nullptr},
      {"500000", nullptr},
      {"", "empty string is not a valid restrictedTracePeriod"},
      {"1500", "period values must be a multiple of 1000"},
      {"-1000", "period value must be greater than 0"},
      {"501000", "period value must be <= 500000"},
      {"12a", "strconv.ParseInt: parsing \"12a\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // The start value 7000 occurs in no case, so finding it after a failed Set() shows that a
    // rejected text leaves the old value in place.
    restrictedTracePeriod value(7000);
    const core::Error err = value.Set(c.text);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(value.String(), c.text);
      // The any_cast needs exactly int64_t; another stored type would throw.
      EXPECT_EQ(std::any_cast<int64_t>(value.Get()), std::stoll(c.text));
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(value.value(), 7000) << c.text;
    }
  }
  ASSERT_FALSE(flag::Set("dravel_skeletal_trace_period", "20000"));
  EXPECT_EQ(*flags().dravel_skeletal_trace_period, 20000);
  // The same rule must hold through the flag registry: 1500 is refused and the 20000 set before
  // stays.
  EXPECT_TRUE(flag::Set("dravel_skeletal_trace_period", "1500"));
  EXPECT_EQ(*flags().dravel_skeletal_trace_period, 20000);
  ASSERT_FALSE(flag::Set("dravel_skeletal_trace_period", "10000"));
}

TEST_F(SamplingTest, IntervalOverrideEndsByItself) {
  // The equality checks around the expiry need a clock that stands still between calls to
  // Advance().
  core::FakeClock clock;
  const samplingInterval fromFlag{131072, neverExpire};
  EXPECT_EQ(getInterval(), fromFlag);  // before the start-up hook
  initSamplingInterval();
  EXPECT_EQ(getInterval(), fromFlag);

  const core::Time until = clock.Get() + seconds(5);
  setInterval(4, until);
  EXPECT_EQ(getInterval(), (samplingInterval{4, until}));
  // Now equals the expiration exactly, and the override still holds; one nanosecond more ends it.
  clock.Advance(seconds(5));
  EXPECT_EQ(getInterval(), (samplingInterval{4, until}));  // not yet before now
  clock.Advance(std::chrono::nanoseconds(1));
  // The flag changes before the first read after the expiry, so an answer of 1000 shows that this
  // read took the period from the flag and did not return to the 131072 seen at start-up.
  ASSERT_FALSE(flag::Set("dravel_trace_period", "1000"));
  EXPECT_EQ(getInterval(), (samplingInterval{1000, neverExpire}));
  // The flag's period was stored: a later flag change shows only through a
  // new start-up value.
  ASSERT_FALSE(flag::Set("dravel_trace_period", "2000"));
  EXPECT_EQ(getInterval(), (samplingInterval{1000, neverExpire}));
}

TEST_F(SamplingTest, ReadersNeverSeeAMixedInterval) {
  // Each writer stores a period equal to its expiration's nanoseconds.
  const core::Time far = core::Time(seconds(4'000'000'000));
  // Writer 1 stores the odd distances 1, 3, 5 and so on, writer 2 the even ones 2, 4, 6, so the
  // two never store the same pair. A reader that got the period of one store and the expiration of
  // another would find them unequal.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> mixed{0};
  std::vector<std::thread> threads;
  for (int w = 1; w <= 2; ++w) {
    threads.emplace_back([&, w] {
      for (int64_t i = 0; !stop.load(); ++i) {
        const core::Time at = far + std::chrono::nanoseconds(i * 2 + w);
        setInterval(static_cast<uint64_t>((at - far).count()), at);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200000; ++i) {
        const samplingInterval got = getInterval();
        // A read before the first store yields the flag's period with neverExpire, which does not
        // follow the writers' rule and is skipped.
        if (got.expiration != neverExpire && static_cast<int64_t>(got.period) != (got.expiration - far).count()) {
          ++mixed;
        }
      }
    });
  }
  // Entries 2 and 3 are the readers. They are joined first so that the writers keep storing during
  // all the reads; joining a writer before stop is set would wait forever.
  threads[2].join();
  threads[3].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(SamplingTest, BucketedSamplerSetUp) {
  core::FakeClock clock;
  // Off: the configuration is not even parsed.
  ASSERT_FALSE(flag::Set("dravel_sampling_config", "span_config {"));
  // The unfinished text would end the process if it were parsed, so merely returning from this
  // call is part of the check.
  initBucketedSampler(bucketedsampler::systemClock());
  EXPECT_EQ(bucketedSampler(), nullptr);

  ASSERT_FALSE(flag::Set("dravel_enable_bucketed_sampling", "true"));
  ASSERT_FALSE(flag::Set("dravel_sampling_config", R"(span_config { sampling_rate: 0 }
                                                     span_config { family: "Svc" name: "M" sampling_rate: 2.5 })"));
  initBucketedSampler(bucketedsampler::systemClock());
  ASSERT_NE(bucketedSampler(), nullptr);
  // The entry without a name sets the default rate; the other is stored under family and name
  // joined by a dot, "Svc.M".
  EXPECT_EQ(bucketedSampler()->samplingParams().defaultSamplingRate, 0);
  EXPECT_EQ(bucketedSampler()->samplingParams().samplingRates.at("Svc.M"), 2.5F);
  EXPECT_TRUE(bucketedSampler()->ShouldSample("Svc.M"));
  EXPECT_FALSE(bucketedSampler()->ShouldSample("Svc.N"));
}

// The configuration is read through the process's text-format entry, so its
// parse counts; with the switch off nothing is parsed.
TEST_F(SamplingTest, SamplingConfigurationParseCounts) {
  core::FakeClock clock;
  ASSERT_FALSE(flag::Set("dravel_sampling_config", "span_config { sampling_rate: 1 }"));
  ASSERT_FALSE(flag::Set("dravel_enable_bucketed_sampling", "false"));
  // The counter is shared by the process and earlier tests may have raised it, so only the
  // difference is checked.
  const int64_t before = prototextdetection::GlobalConfig().parsingCounter.load();
  initBucketedSampler(bucketedsampler::systemClock());
  EXPECT_EQ(prototextdetection::GlobalConfig().parsingCounter.load(), before);
  ASSERT_FALSE(flag::Set("dravel_enable_bucketed_sampling", "true"));
  initBucketedSampler(bucketedsampler::systemClock());
  EXPECT_EQ(prototextdetection::GlobalConfig().parsingCounter.load(), before + 1);
  ASSERT_NE(bucketedSampler(), nullptr);
}

TEST(SamplingDeathTest, MalformedSamplingConfigurationEndsStartUp) {
  // In this style the child process runs the test binary afresh up to the death statement, so it
  // does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InitTrace();
  // The flags are set inside the statement, hence only in the child, and need no restoring. The
  // text has 13 characters, so the parser reports its end as column 14.
  EXPECT_DEATH(
      {
        (void)flag::Set("dravel_enable_bucketed_sampling", "true");
        (void)flag::Set("dravel_sampling_config", "span_config {");
        initBucketedSampler(bucketedsampler::systemClock());
      },
      "Error parsing dravel_sampling_config 1:14: Expected identifier, got: ");
}

// Brings the trace client up and runs Init; exits 0 when the sink came up
// before the trace client and its hook and both of ours have run.
[[noreturn]] void StartUpAndCheck() {
  InitTrace();
  const std::vector<std::string>& components = core::InitializedComponents();
  const auto sink = std::find(components.begin(), components.end(), "perftools/tracing/tracesink");
  const auto ours = std::find(components.begin(), components.end(), "perftools/tracing/trace");
  // Four arguments count, the program name included; the null pointer only ends the array.
  const char* argv[] = {"trace_test", "--dravel_enable_bucketed_sampling", "--dravel_trace_period=64",
                        "--dravel_sampling_config=span_config { name: \"Svc.M\" sampling_rate: 3 }", nullptr};
  velmor::Init(4, const_cast<char**>(argv));
  // If the sink were missing, its iterator would be the end and the comparison with ours would
  // fail, so this one test covers both presence and order.
  const bool ok = sink < ours && ours != components.end() && tracesink::TracingIsOn() &&
                  bucketedSampler() != nullptr &&
                  bucketedSampler()->samplingParams().samplingRates.at("Svc.M") == 3.0F &&
                  getInterval() == samplingInterval{64, neverExpire};
  std::exit(ok ? 0 : 1);
}

TEST(SamplingDeathTest, StartUpHooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Init() runs in the child process only, so its flags and hooks do not reach the other tests.
  EXPECT_EXIT(StartUpAndCheck(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trace
