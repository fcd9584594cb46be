// Floating seconds since the Unix epoch as a time value.
#pragma once

#include "core/clock.h"

namespace unixtime {

// Whole seconds and nanoseconds, each truncated toward zero, normalised so
// that the nanosecond part lies in [0, 1e9): -1.5 is -2 s + 500 ms. NaN gives
// the epoch; values outside the time range give its ends.
core::Time FromFloatSeconds(double seconds);

}  // namespace unixtime
