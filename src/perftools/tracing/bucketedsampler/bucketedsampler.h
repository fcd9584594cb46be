// The bucketed sampler: caps, per span name, how many spans a second are
// force-sampled, at a default rate or at a rate configured for that name. The
// trace client asks it about untraced spans and tells it about traced ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace perftools::tracing {
class DravelSamplingConfig;
class SpanSamplingConfig;
}  // namespace perftools::tracing

namespace bucketedsampler {

// Where the sampler and its rates read the current time.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual core::Time Now() const = 0;
};
// The wall clock (core::Now).
const TimeSource& systemClock();

// The configured rates, in sampled spans per second, by normalised span name.
struct SamplingParams {
  std::map<std::string, float, std::less<>> samplingRates;
  float defaultSamplingRate = 1e-6F;
};

// The span name of one entry: "family.name", "name", "" for the default
// entry, or an error for an entry with only a family.
core::Result<std::string> getSpanName(const perftools::tracing::SpanSamplingConfig& config);

// The rates of a configuration; an entry whose name cannot be made is logged
// at ERROR (at `caller`) and skipped, and a later entry for the same name wins.
SamplingParams NewSamplingParams(const perftools::tracing::DravelSamplingConfig& config,
                                 const std::source_location& caller = std::source_location::current());

// An exponentially smoothed rate of the events it admits.
class SmoothedRate {
 public:
  SmoothedRate(const TimeSource& ts, double gamma);
  SmoothedRate(const SmoothedRate&) = delete;
  SmoothedRate& operator=(const SmoothedRate&) = delete;

  // The rate with an event of `mass` now; the event is recorded only when
  // that rate is at most `limit`. Answers the rate either way.
  double RecordEventIfWithinLimit(double mass, double limit);

 private:
  const double gamma_;
  std::mutex mu_;
  double smoothedMass_ = 0;      // guarded by mu_
  double smoothedSeconds_;       // guarded by mu_
  int64_t lastEventNanos_;       // guarded by mu_
  const TimeSource& ts_;
};

// One name's rate and its limit.
class SmoothedRateLimiter {
 public:
  SmoothedRateLimiter(const TimeSource& ts, double limit);
  // Records an event whatever the rate; true when the rate stays within the limit.
  bool Permit();

  SmoothedRate sr;
  const double limit;
};

class BucketedSampler {
 public:
  // At most this many span names get a limiter.
  static constexpr size_t kMaxLimiters = 175;

  BucketedSampler(const perftools::tracing::DravelSamplingConfig& config, const TimeSource& ts);
  virtual ~BucketedSampler() = default;
  BucketedSampler(const BucketedSampler&) = delete;
  BucketedSampler& operator=(const BucketedSampler&) = delete;

  // Whether a span of `name` is sampled. With `force` the event is counted
  // whatever the answer (the span is traced anyway). A name's first event is
  // granted without being counted; a name beyond the limiter bound never is.
  virtual bool RecordEvent(std::string_view name, bool force);
  bool ShouldSample(std::string_view name) { return RecordEvent(name, false); }
  bool ForceSample(std::string_view name) { return RecordEvent(name, true); }

  const SamplingParams& samplingParams() const { return samplingParams_; }

 private:
  bool createNewLimiter(std::string_view name, double rate);

  const SamplingParams samplingParams_;
  const TimeSource& ts_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<SmoothedRateLimiter>, std::less<>> limiters_;  // guarded by mu_
};

// A new sampler with an empty limiter map.
std::unique_ptr<BucketedSampler> NewBucketedSampler(const perftools::tracing::DravelSamplingConfig& config,
                                                    const TimeSource& ts);

}  // namespace bucketedsampler
