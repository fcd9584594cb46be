// Retrying an operation with exponential backoff: runs it until it succeeds,
// fails for good, runs out of attempts or its context ends. Waits go through
// core::Context::Wait, so tests with core::FakeClock never sleep.
#pragma once

#include <cstdint>
#include <functional>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace retry {

struct BackoffPolicy {
  // The first wait and the floor of every wait; 0 or less counts as 1 ns.
  core::Duration BaseDelay{};
  // The ceiling of a wait before jitter; below the base it counts as the base.
  core::Duration MaxDelay{};
  // The largest number of calls of the operation; 0 or less: no limit.
  int64_t MaxAttempts = 0;
};

// True means the error is worth another attempt.
using ShouldRetry = std::function<bool(const core::Error&)>;

// Retries every error.
bool Always(const core::Error& err);

// Calls `operation` until it returns nil (then nil), or an error that
// `should_retry` refuses (returned unchanged), or MaxAttempts calls have failed
// ("retry budget exhausted (%d attempts): %w"), or `ctx` ends during a wait
// (the context's error). Before call k + 1 it waits Backoff(base, max, k - 1).
core::Error WithPolicy(const core::Context& ctx, const ShouldRetry& should_retry, const BackoffPolicy& policy,
                       const std::function<core::Error()>& operation);

}  // namespace retry
