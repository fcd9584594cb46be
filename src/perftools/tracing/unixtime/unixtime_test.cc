// Nano's text forms, duration operations and the range of ToNano.
#include "perftools/tracing/unixtime/unixtime.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/scoped_env.h"

namespace unixtime {
namespace {

// Checks the conversions at the exact ends of the 64-bit range, the text form in two time zones,
// and the rounding operations including their clamped results. Each test runs in a fixture that
// computes the range limits and pins the zone to UTC, since String prints local time. The range
// and rounding checks walk tables of cases, and their failure messages print the inputs.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class UnixtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUnixtime();
    // The tz_ member is constructed before SetUp runs, so this call makes the C library pick up
    // its zone.
    tzset();
  }
  void TearDown() override { tzset(); }
  core::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(UnixtimeTest, ToNanoInsideAndOutsideTheRange) {
  const core::Result<Nano> epoch = ToNano(timespec{0, 0});
  ASSERT_TRUE(epoch.ok());
  EXPECT_TRUE(epoch->IsZero());
  EXPECT_EQ(*ToNano(timespec{1, 0}), Nano(1'000'000'000));
  EXPECT_EQ(*ToNano(core::Time(std::chrono::seconds(1))), Nano(1'000'000'000));

  struct Case {
    timespec t;
    bool ok;
    int64_t want;
  };
  // The limits are written with a floored second: -9,223,372,037 s plus 145,224,192 ns is exactly
  // -9,223,372,036,854,775,808 ns, and one nanosecond less must fail.
  const Case cases[] = {
      {{-9'223'372'037, 145'224'192}, true, kMin},  // epoch − 2^63 ns
      {{-9'223'372'037, 145'224'191}, false, 0},
      {{9'223'372'036, 854'775'807}, true, kMax},  // epoch + (2^63 − 1) ns
      {{9'223'372'036, 854'775'808}, false, 0},
      {{300LL * 365 * 86400, 0}, false, 0},
      {{-300LL * 365 * 86400, 0}, false, 0},
  };
  for (const Case& c : cases) {
    const core::Result<Nano> got = ToNano(c.t);
    EXPECT_EQ(got.ok(), c.ok) << c.t.tv_sec << "." << c.t.tv_nsec;
    // An error result holds no value, so the count is read only on success.
    if (got.ok()) {
      EXPECT_EQ(got->Nanoseconds(), c.want);
    } else {
      EXPECT_EQ(got.error(), ErrOutOfRange());
      EXPECT_EQ(got.error().Message(), "time is outside the range 1970-01-01±292 years");
    }
  }
}

TEST_F(UnixtimeTest, TimeAndString) {
  const timespec before_epoch = Nano(-1).Time();
  EXPECT_EQ(before_epoch.tv_sec, -1);
  EXPECT_EQ(before_epoch.tv_nsec, 999'999'999);
  EXPECT_EQ(Nano(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
  EXPECT_EQ(Nano(1'500'000'000).String(), "1970-01-01 00:00:01.5 +0000 UTC");
  EXPECT_EQ(Nano(0).String(), "1970-01-01 00:00:00 +0000 UTC");
  core::ScopedEnv zone("TZ", "America/Los_Angeles");
  // Changing TZ alone is not enough; the C library must reread it before the local time is
  // formatted.
  tzset();
  EXPECT_EQ(Nano(1'700'000'000'000'000'000).String(), "2023-11-14 14:13:20 -0800 PST");
}

TEST_F(UnixtimeTest, DurationOperations) {
  EXPECT_EQ(Nano(-1'500'000).Milliseconds(), -1);
  EXPECT_EQ(Nano(-1'500).Microseconds(), -1);
  EXPECT_EQ(Nano(1'500'000'000).Seconds(), 1.5);
  EXPECT_EQ(Nano(90'000'000'000).Minutes(), 1.5);
  EXPECT_EQ(Nano(5'400'000'000'000).Hours(), 1.5);

  struct Case {
    int64_t ns, m;
    int64_t round, truncate;
  };
  // kMax ends in 807, so rounding it to 1000 would add 193 and overflow; it clamps to kMax, while
  // truncation just drops the 807. kMin ends in 808 and mirrors this. A zero or negative m returns
  // the input.
  const Case cases[] = {
      {1500, 1000, 2000, 1000},   {-1500, 1000, -2000, -1000}, {1499, 1000, 1000, 1000},
      {-1999, 1000, -2000, -1000}, {1234, 0, 1234, 1234},       {1234, -5, 1234, 1234},
      {kMax, 1000, kMax, kMax - 807}, {kMin, 1000, kMin, kMin + 808},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Nano(c.ns).Round(core::Duration(c.m)), Nano(c.round)) << c.ns << " " << c.m;
    EXPECT_EQ(Nano(c.ns).Truncate(core::Duration(c.m)), Nano(c.truncate)) << c.ns << " " << c.m;
  }

  EXPECT_EQ(Nano(kMin).Abs(), Nano(kMax));
  EXPECT_EQ(Nano(-5).Abs(), Nano(5));
  EXPECT_EQ(Nano(5).Abs(), Nano(5));
}

}  // namespace
}  // namespace unixtime
