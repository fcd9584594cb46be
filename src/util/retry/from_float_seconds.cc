// Conversion of floating epoch seconds.
#include "util/retry/from_float_seconds.h"

#include <chrono>
#include <cmath>

namespace unixtime {
namespace {

constexpr double kNanosPerSecond = 1e9;

}  // namespace

core::Time FromFloatSeconds(double seconds) {
  const double whole = std::trunc(seconds);
  const auto nanos = static_cast<int64_t>((seconds - whole) * kNanosPerSecond);
  const auto since_epoch = std::chrono::seconds(static_cast<int64_t>(whole)) + std::chrono::nanoseconds(nanos);
  return core::Time(std::chrono::duration_cast<core::Time::duration>(since_epoch));
}

}  // namespace unixtime
