// Conversion of floating epoch seconds.
#include "util/retry/from_float_seconds.h"

#include <chrono>
#include <cmath>

namespace unixtime {
namespace {

constexpr double kNanosPerSecond = 1e9;
// Whole seconds of the time range's ends (about 292 years either side of the
// epoch); beyond them the conversions below have no defined result.
constexpr double kRangeSeconds = 9'223'372'036.0;

}  // namespace

core::Time FromFloatSeconds(double seconds) {
  if (std::isnan(seconds)) return core::Time();
  if (seconds >= kRangeSeconds) return core::Time::max();
  if (seconds <= -kRangeSeconds) return core::Time::min();
  const double whole = std::trunc(seconds);
  const auto nanos = static_cast<int64_t>((seconds - whole) * kNanosPerSecond);
  const auto since_epoch = std::chrono::seconds(static_cast<int64_t>(whole)) + std::chrono::nanoseconds(nanos);
  return core::Time(std::chrono::duration_cast<core::Time::duration>(since_epoch));
}

}  // namespace unixtime
