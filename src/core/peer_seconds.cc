// Conversions of a peer's seconds.
#include "core/peer_seconds.h"

#include <cmath>

namespace core {

Duration DurationFromSeconds(double seconds) {
  if (std::isnan(seconds)) return Duration::zero();
  // Compared as doubles before the conversion: a double outside the 64-bit
  // range has no defined integer value.
  const double nanos = seconds * 1e9;
  const auto limit = static_cast<double>(kPeerSecondsLimit.count());
  if (nanos >= limit) return kPeerSecondsLimit;
  if (nanos <= -limit) return -kPeerSecondsLimit;
  return Duration(static_cast<int64_t>(nanos));
}

Duration DurationFromWholeSeconds(int64_t seconds) {
  constexpr int64_t kLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(kPeerSecondsLimit).count();
  if (seconds >= kLimitSeconds) return kPeerSecondsLimit;
  if (seconds <= -kLimitSeconds) return -kPeerSecondsLimit;
  return std::chrono::seconds(seconds);
}

}  // namespace core
