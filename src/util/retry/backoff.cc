// Backoff delays and the random source of their jitter.
#include "util/retry/backoff.h"

#include "core/random.h"

namespace retry {
namespace {

// Computes retry delays that grow by a factor up to a ceiling and are then shortened by random
// jitter.
constexpr int kUniformBits = 53;
constexpr uint64_t kUniformMask = (uint64_t{1} << kUniformBits) - 1;
constexpr double kUniformScale = 1.0 / static_cast<double>(uint64_t{1} << kUniformBits);

// Uniform in [0, 1): the low 53 bits of one draw.
double Uniform() { return static_cast<double>(RandomOp()() & kUniformMask) * kUniformScale; }

}  // namespace

core::Replaceable<uint64_t()>& RandomOp() {
  // Never deleted, so the reference stays valid even during static destruction.
  static auto* op = new core::Replaceable<uint64_t()>(core::Random);
  return *op;
}

core::Duration BackoffWith(double factor, double jitter_range, core::Duration base, core::Duration max,
                           int64_t retries) {
  const double ceiling = static_cast<double>(max.count());
  double delay = static_cast<double>(base.count());
  // Stops at the ceiling, so a huge retry count ends early. With base 100, factor 2 and max 1000,
  // the fourth step gives 1600, cut to 1000.
  for (; delay < ceiling && retries > 0; --retries) delay *= factor;
  if (delay > ceiling) delay = ceiling;
  delay -= jitter_range * delay * Uniform();
  const core::Duration wait(static_cast<int64_t>(delay));
  // The base is the lower bound, even when it is larger than max.
  return wait < base ? base : wait;
}

core::Duration Backoff(core::Duration base, core::Duration max, int64_t retries) {
  return BackoffWith(kBackoffFactor, kBackoffJitter, base, max, retries);
}

}  // namespace retry
