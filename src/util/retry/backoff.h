// Exponential backoff with jitter: the waits between retries, shortened by a
// random fraction and never below the first wait.
#pragma once

#include <cstdint>

#include "core/duration.h"
#include "core/replaceable.h"

namespace retry {

inline constexpr double kBackoffFactor = 1.3;
inline constexpr double kBackoffJitter = 0.4;

// The random source of the jitter: one 64-bit draw. Defaults to
// core::RandomOp(); a slot of its own so tests fix the jitter alone.
core::Replaceable<uint64_t()>& RandomOp();

// base × factor^k with k the smaller of `retries` and the first power that
// reaches `max`, capped at `max`, shortened by a random 0 to `jitter_range`
// fraction, never below `base`.
core::Duration BackoffWith(double factor, double jitter_range, core::Duration base, core::Duration max,
                           int64_t retries);

// BackoffWith(1.3, 0.4, ...).
core::Duration Backoff(core::Duration base, core::Duration max, int64_t retries);

}  // namespace retry
