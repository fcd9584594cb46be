// The tracing flags, the sampling interval and the bucketed sampler slot.
#include <atomic>

#include "base/flag/number_parse.h"
#include "base/log/log.h"
#include "core/format.h"
#include "net/proto2/prototextdetection/first_error.h"
#include "net/proto2/prototextdetection/prototextdetection.h"
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"
#include "perftools/tracing/proto/dravel_sampling_config.pb.h"
#include "perftools/tracing/trace/internal.h"

namespace trace {
namespace {

// Holds the state that decides how often spans are sampled: the checked skeletal period, the
// normal sampling interval and the optional per-name sampler. The interval sits in a lock-free
// cell that starts out empty, and while it is empty the period is read from the flag. Start-up or
// an override fills it, and the first reading after an override expires puts the flag's period
// back. The sampler is published through an atomic pointer, so looking it up takes no lock either.
constexpr int64_t kMinSkeletalTracePeriod = 0;
constexpr int64_t kMaxSkeletalTracePeriod = 500000;
constexpr int64_t kSkeletalTracePeriodStep = 1000;
// The nesting limit of the sampling configuration's text.
constexpr int kSamplingConfigRecursionLimit = 10000;

// The interval as one value replaced and read without a lock: a sequence
// count that is odd while a writer is inside. Readers retry when a writer
// came between; writers take turns through the count.
class IntervalCell {
 public:
  // Expiration of the empty cell (before the start-up hook).
  static constexpr int64_t kEmpty = INT64_MIN;

  void Load(uint64_t& period, int64_t& expiration) const {
    for (;;) {
      const uint64_t before = seq_.load(std::memory_order_acquire);
      if (before & 1) continue;
      period = period_.load(std::memory_order_relaxed);
      expiration = expiration_.load(std::memory_order_relaxed);
      // Keeps the two relaxed loads above from moving past the second read of the count. Without
      // it a half-replaced pair could pass the check.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return;
    }
  }
  void Store(uint64_t period, int64_t expiration) {
    uint64_t seq = seq_.load(std::memory_order_relaxed);
    // Moving the count from even to odd claims the cell, so one writer at a time gets past this
    // loop.
    while ((seq & 1) || !seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire)) {
      // Needed when the count was odd: the exchange was then skipped and did not refresh seq.
      seq = seq_.load(std::memory_order_relaxed);
    }
    // A reader that sees one of the new values is bound to see the odd count as well, and so tries
    // again.
    std::atomic_thread_fence(std::memory_order_release);
    period_.store(period, std::memory_order_relaxed);
    expiration_.store(expiration, std::memory_order_relaxed);
    // seq still holds the value from before the claim: a count of 4 became 5 and now becomes 6,
    // even again and different from what an overlapping reader saw.
    seq_.store(seq + 2, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> period_{0};
  std::atomic<int64_t> expiration_{kEmpty};
};

IntervalCell& currentInterval() {
  static auto* cell = new IntervalCell;
  return *cell;
}

// An int64 of nanoseconds spans about 292 years either side of the epoch, so expirations have to
// lie within that. The zero time maps to 0, which keeps it distinct from kEmpty.
int64_t nanosOf(core::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
core::Time timeOf(int64_t ns) {
  return core::Time(std::chrono::duration_cast<core::Time::duration>(std::chrono::nanoseconds(ns)));
}

std::atomic<bucketedsampler::BucketedSampler*> installedSampler{nullptr};

}  // namespace

core::Error restrictedTracePeriod::Set(std::string_view text) {
  if (text.empty()) return core::Errorf("empty string is not a valid restrictedTracePeriod");
  const auto [value, err] = flag::ParseDecimalInt(text, 64);
  if (err) return err;
  if (value < kMinSkeletalTracePeriod) {
    return core::Errorf("period value must be greater than %d", kMinSkeletalTracePeriod);
  }
  // 1500 is refused here, while 501000 passes this test and is refused by the next. 0 passes both
  // and turns skeletal tracing off.
  if (value % kSkeletalTracePeriodStep != 0) return core::Errorf("period values must be a multiple of 1000");
  if (value > kMaxSkeletalTracePeriod) return core::Errorf("period value must be <= %d", kMaxSkeletalTracePeriod);
  // Assigned after the last check, and in place, because flags() holds the address of this member.
  value_ = value;
  return {};
}

samplingInterval getInterval() {
  uint64_t period = 0;
  int64_t expiration = 0;
  currentInterval().Load(period, expiration);
  const samplingInterval fromFlag{*flags().dravel_trace_period, neverExpire};
  // The flag's period is returned without being stored, so flag changes keep showing until an
  // interval is set.
  if (expiration == IntervalCell::kEmpty) return fromFlag;
  const samplingInterval stored{period, timeOf(expiration)};
  // Must come before the comparison with the current time: neverExpire is the zero time and would
  // look long past.
  if (stored.expiration == neverExpire) return stored;
  // An override still holds at the exact moment of its expiration, as the comparison is strict.
  if (stored.expiration < core::Now()) {
    // The override has ended: the flag's period holds again for good.
    setInterval(fromFlag.period, fromFlag.expiration);
    return fromFlag;
  }
  return stored;
}

void setInterval(uint64_t period, core::Time expiration) { currentInterval().Store(period, nanosOf(expiration)); }

void initSamplingInterval() { setInterval(*flags().dravel_trace_period, neverExpire); }

void clearIntervalForTest() { currentInterval().Store(0, IntervalCell::kEmpty); }

bucketedsampler::BucketedSampler* bucketedSampler() { return installedSampler.load(std::memory_order_acquire); }

void setBucketedSampler(std::unique_ptr<bucketedsampler::BucketedSampler> sampler) {
  static auto* owner = new std::unique_ptr<bucketedsampler::BucketedSampler>;
  // The new pointer is published before the assignment below destroys the old sampler, and before
  // the move empties `sampler`. A pointer obtained earlier from bucketedSampler() is dangling
  // after this call.
  installedSampler.store(sampler.get(), std::memory_order_release);
  *owner = std::move(sampler);
}

void initBucketedSampler(const bucketedsampler::TimeSource& ts) {
  if (!*flags().dravel_enable_bucketed_sampling) return;
  perftools::tracing::DravelSamplingConfig config;
  prototextdetection::FirstError errors;
  if (!prototextdetection::ParseText(*flags().dravel_sampling_config, &config,
                                     {.recursion_limit = kSamplingConfigRecursionLimit, .errors = &errors})) {
    logging::Fatalf("Error parsing dravel_sampling_config %v", errors.first());
  }
  setBucketedSampler(bucketedsampler::NewBucketedSampler(config, ts));
}

}  // namespace trace
