// Per-name rate limiting of forced sampling.
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"

#include <limits>

#include "base/log/log.h"
#include "core/format.h"
#include "perftools/tracing/proto/dravel_sampling_config.pb.h"

namespace bucketedsampler {
namespace {

// The decay factor of every limiter's rate.
constexpr double kGamma = 0.5;

// Client and server halves of a call share their name's limiter.
std::string_view normalizeName(std::string_view name) {
  // At most one prefix is cut, and the comparison is case-sensitive: "Recv.Svc.M" and "Sent.Svc.M"
  // both become "Svc.M", while "Recv.Sent.X" becomes "Sent.X". The result is a view into the
  // caller's text, so it must not outlive that text.
  for (std::string_view prefix : {"Recv.", "Sent."}) {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

int64_t nanosOf(core::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class SystemClock final : public TimeSource {
 public:
  core::Time Now() const override { return core::Now(); }
};

}  // namespace

const TimeSource& systemClock() {
  // Allocated once and never deleted, because samplers keep a reference to their time source and
  // may still use it during process exit.
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

core::Result<std::string> getSpanName(const perftools::tracing::SpanSamplingConfig& config) {
  const std::string& family = config.family();
  const std::string& name = config.name();
  // Family "Svc" with name "M" gives "Svc.M", the same key as an entry that puts "Svc.M" in its
  // name field alone.
  if (!family.empty() && !name.empty()) return family + "." + name;
  if (!family.empty()) {
    return core::Errorf("Dravel SpanSamplingConfig with only family: %v", config.ShortDebugString());
  }
  return name;
}

SamplingParams NewSamplingParams(const perftools::tracing::DravelSamplingConfig& config,
                                 const std::source_location& caller) {
  SamplingParams params;
  for (const perftools::tracing::SpanSamplingConfig& entry : config.span_config()) {
    core::Result<std::string> name = getSpanName(entry);
    if (!name.ok()) {
      // A bad entry costs just itself; the loop goes on, so one mistake does not lose the other
      // rates.
      logging::ErrorDepth(caller, name.error());
      continue;
    }
    const std::string_view normalized = normalizeName(*name);
    // An entry named just "Recv." or "Sent." is empty after normalising and so sets the default
    // rate too.
    if (normalized.empty()) {
      params.defaultSamplingRate = entry.sampling_rate();
    } else {
      params.samplingRates.insert_or_assign(std::string(normalized), entry.sampling_rate());
    }
  }
  return params;
}

SmoothedRate::SmoothedRate(const TimeSource& ts, double gamma)
    : gamma_(gamma),
      // The smallest positive double, so that the first quotient is defined.
      smoothedSeconds_(std::numeric_limits<double>::denorm_min()),
      lastEventNanos_(nanosOf(ts.Now())),
      ts_(ts) {}

double SmoothedRate::RecordEventIfWithinLimit(double mass, double limit) {
  // The clock is read under the lock, so that the elapsed time and the state it is combined with
  // belong to the same event.
  std::lock_guard lock(mu_);
  const int64_t now = nanosOf(ts_.Now());
  const double dt = static_cast<double>(now - lastEventNanos_) / 1e9;
  const double m = mass + gamma_ * smoothedMass_;
  // With gamma 0.5, one recorded event of mass 1 after 0.1 s and another 0.1 s later give m = 1.5,
  // s = 0.05 + 0.1 = 0.15 and a rate of 10 per second.
  const double s = gamma_ * smoothedSeconds_ + dt;
  const double rate = m / s;
  // A refusal leaves the state alone, so elapsed time keeps growing from the last recorded event
  // and a later attempt can succeed.
  if (rate <= limit) {
    lastEventNanos_ = now;
    smoothedMass_ = m;
    smoothedSeconds_ = s;
  }
  return rate;
}

SmoothedRateLimiter::SmoothedRateLimiter(const TimeSource& ts, double limit) : sr(ts, kGamma), limit(limit) {}

bool SmoothedRateLimiter::Permit() {
  // The infinite limit makes the recording unconditional; the real limit is applied to the
  // returned rate alone.
  return limit >= sr.RecordEventIfWithinLimit(1.0, std::numeric_limits<double>::infinity());
}

// Entries whose name cannot be made are logged at the NewSamplingParams call
// below, the sampler being its caller.
BucketedSampler::BucketedSampler(const perftools::tracing::DravelSamplingConfig& config, const TimeSource& ts)
    : samplingParams_(NewSamplingParams(config)), ts_(ts) {}

bool BucketedSampler::RecordEvent(std::string_view name, bool force) {
  name = normalizeName(name);
  const auto configured = samplingParams_.samplingRates.find(name);
  const double rate =
      configured != samplingParams_.samplingRates.end() ? configured->second : samplingParams_.defaultSamplingRate;
  // A name that is never sampled costs no lock.
  if (!(rate > 0)) return false;

  std::lock_guard lock(mu_);
  const auto known = limiters_.find(name);
  if (known == limiters_.end()) return createNewLimiter(name, rate);
  SmoothedRateLimiter& limiter = *known->second;
  if (force) return limiter.Permit();
  // Both comparisons use the same limit, so an event is granted exactly when it was recorded.
  return limiter.limit >= limiter.sr.RecordEventIfWithinLimit(1.0, limiter.limit);
}

// The caller holds mu_.
bool BucketedSampler::createNewLimiter(std::string_view name, double rate) {
  // Names already in the map keep their limiters; nothing is evicted to make room.
  if (limiters_.size() >= kMaxLimiters) return false;
  limiters_.emplace(std::string(name), std::make_unique<SmoothedRateLimiter>(ts_, rate));
  return true;
}

// The sampler and its limiters hold `ts` by reference, so it must outlive them.
std::unique_ptr<BucketedSampler> NewBucketedSampler(const perftools::tracing::DravelSamplingConfig& config,
                                                    const TimeSource& ts) {
  return std::make_unique<BucketedSampler>(config, ts);
}

}  // namespace bucketedsampler
