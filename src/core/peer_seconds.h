// Seconds a peer sends (an option, a request's deadline, a response's elapsed
// time or a connection failure's backoff) as a duration, safely: a bad value
// never reaches an undefined conversion.
#pragma once

#include <cstdint>

#include "core/duration.h"

namespace core {

// The longest duration taken from a peer's seconds, either way: 100 years, so
// that the current time plus or minus it stays in range.
inline constexpr Duration kPeerSecondsLimit = std::chrono::hours(24 * 36525);

// The double times 1e9, truncated toward zero. NaN gives 0; beyond
// kPeerSecondsLimit either way gives the limit.
Duration DurationFromSeconds(double seconds);
// Whole seconds; beyond kPeerSecondsLimit either way gives the limit.
Duration DurationFromWholeSeconds(int64_t seconds);

}  // namespace core
