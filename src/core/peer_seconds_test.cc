// Seconds from a peer: exact within the limit (truncation included), clamped
// beyond it, never an undefined conversion.
#include "core/peer_seconds.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(PeerSecondsTest, ConversionTable) {
  const Duration kLimit = kPeerSecondsLimit;
  struct Case {
    const char* name;
    Duration got;
    Duration want;
  };
  // 1.9e-9 seconds is 1.9 nanoseconds: rounding would give 2, and rounding down would turn -1.9
  // into -2, so the pair fixes truncation. 10^12 whole seconds would be 10^21 nanoseconds, past
  // the 64-bit range, so the clamp has to come before the conversion. INT64_MIN has no positive
  // counterpart, so it must be compared without being negated.
  const Case cases[] = {
      {"1.5", DurationFromSeconds(1.5), milliseconds(1500)},
      {"-1.5", DurationFromSeconds(-1.5), -milliseconds(1500)},
      {"truncated toward zero", DurationFromSeconds(1.9e-9), nanoseconds(1)},
      {"negative truncated toward zero", DurationFromSeconds(-1.9e-9), nanoseconds(-1)},
      {"a day and a quarter second", DurationFromSeconds(86400.25), hours(24) + milliseconds(250)},
      {"1e300", DurationFromSeconds(1e300), kLimit},
      {"-1e300", DurationFromSeconds(-1e300), -kLimit},
      {"infinity", DurationFromSeconds(std::numeric_limits<double>::infinity()), kLimit},
      {"NaN", DurationFromSeconds(std::numeric_limits<double>::quiet_NaN()), nanoseconds(0)},
      {"whole 7", DurationFromWholeSeconds(7), seconds(7)},
      {"whole -7", DurationFromWholeSeconds(-7), seconds(-7)},
      {"whole 10^12", DurationFromWholeSeconds(1'000'000'000'000), kLimit},
      {"whole INT64_MIN", DurationFromWholeSeconds(std::numeric_limits<int64_t>::min()), -kLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The table compares against the constant itself, so a changed limit would pass there; the value
  // is spelled out here.
  EXPECT_EQ(kLimit, hours(24 * 36525));
  // The current time moved by the limit either way stays in range.
  const int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
  // Only receives the results; the builtins report overflow by returning true. Adding the counts
  // makes sense while the system clock ticks in nanoseconds, as Duration does.
  int64_t moved;
  EXPECT_FALSE(__builtin_add_overflow(now, kLimit.count(), &moved));
  EXPECT_FALSE(__builtin_sub_overflow(now, kLimit.count(), &moved));
}

}  // namespace
}  // namespace core
