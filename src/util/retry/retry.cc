// The retry loop: attempt, classify, log, count, wait.
#include "util/retry/retry.h"

#include <algorithm>

#include "core/format.h"
#include "frameworks/automation/logging/ctxlog/ctxlog.h"
#include "util/retry/backoff.h"

namespace retry {
namespace {

// Backoff grows the base by multiplying it, so a base of zero would stay zero after any number of
// retries.
constexpr core::Duration kSmallestBase{1};

}  // namespace

bool Always(const core::Error&) { return true; }

core::Error WithPolicy(const core::Context& ctx, const ShouldRetry& should_retry, const BackoffPolicy& policy,
                       const std::function<core::Error()>& operation) {
  const core::Duration base = policy.BaseDelay > core::Duration::zero() ? policy.BaseDelay : kSmallestBase;
  // Keeps the ceiling from falling below the floor: a base of 10 s with a maximum of 5 s gives 10
  // s for both.
  const core::Duration max = std::max(policy.MaxDelay, base);
  for (int64_t attempt = 0;;) {
    core::Error err = operation();
    if (!err) return err;
    if (!should_retry(err)) return err;
    // Written also after the last allowed attempt.
    if (auto v = ctxlog::V(1)) v.Infof(ctx, "call failed on attempt %d with err=%v, retrying.", attempt, err);
    ++attempt;
    // Tested after the increment, so `attempt` is at least 1 and a MaxAttempts of 0 or less never
    // matches.
    if (attempt == policy.MaxAttempts) return core::Errorf("retry budget exhausted (%d attempts): %w", attempt, err);
    // The counter has already moved on; subtracting one gives the first wait exponent 0, which is
    // exactly the base.
    if (core::Error done = ctx.Wait(Backoff(base, max, attempt - 1))) return done;
    if (core::Error done = ctx.Err()) return done;
  }
}

}  // namespace retry
