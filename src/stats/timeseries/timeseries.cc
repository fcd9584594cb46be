// The multi-level series: pending value, levels, merging, advancing, reading.
#include "stats/timeseries/timeseries.h"

#include <algorithm>
#include <ctime>

#include "base/log/log.h"
#include "core/time_text.h"

namespace timeseries {
namespace {

// Keeps a running value in rings of time buckets, fine to coarse, plus a total. New observations
// gather in one pending value that stands for the newest fine bucket; mergePendingUpdates later
// adds it to the total and to the levels whose window covers it. advance turns the rings as time
// passes and must run before a newer value is merged. Reads merge the pending value first; Latest
// also advances to the clock, while ComputeRange takes the levels as they stand. init must come
// before other calls, as it fills levels_.
constexpr int kMinuteHourBuckets = 60;

const std::vector<Duration>& minuteHourSeriesResolutions() {
  static const auto* resolutions = new std::vector<Duration>{std::chrono::seconds(1), std::chrono::minutes(1)};
  return *resolutions;
}

// An instant as the process log shows it.
std::string timeText(Time t) { return core::TimeText(t); }

// t truncated to a whole multiple of `size` counted from the Unix epoch.
Time truncate(Time t, Duration size) {
  // For example, 125 s with a size of 60 s becomes 120 s.
  const auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  return Time(std::chrono::duration_cast<Time::duration>(Duration((since.count() / size.count()) * size.count())));
}

}  // namespace

void timeSeries::reset(std::unique_ptr<Observable>& value, const Provider& provider) {
  if (value) {
    value->Clear();
  } else {
    value = provider();
  }
}

void timeSeries::init(const std::vector<Duration>& resolutions, Provider provider, int numBuckets,
                      std::shared_ptr<const Clock> clock) {
  provider_ = std::move(provider);
  numBuckets_ = numBuckets;
  clock_ = std::move(clock);
  for (size_t i = 0; i < resolutions.size(); ++i) {
    // Levels before the first bad resolution are kept and the rest left out. ComputeRange relies
    // on this fine-to-coarse order.
    if (i > 0 && resolutions[i] <= resolutions[i - 1]) {
      logging::Error("resolutions must be monotonically increasing");
      break;
    }
    tsLevel level;
    level.size = resolutions[i];
    level.buckets.resize(numBuckets_);
    levels_.push_back(std::move(level));
  }
  Clear();
}

void timeSeries::Clear() {
  lastAdd_ = Time();
  reset(total_, provider_);
  reset(pending_, provider_);
  pendingTime_ = Time();
  dirty_ = false;
  for (tsLevel& level : levels_) {
    // The newest slot sits just behind the oldest in the ring, and the end is the epoch, so a
    // first add at a present-day time makes advance jump. The buckets are released here;
    // mergeValue makes them again when needed.
    level.oldest = 0;
    level.newest = numBuckets_ - 1;
    level.end = Time();
    for (std::unique_ptr<Observable>& bucket : level.buckets) {
      if (bucket) bucket->Clear();
      bucket.reset();
    }
  }
}

void timeSeries::Add(const Observable& observation) { AddWithTime(observation, clock_->Time()); }

void timeSeries::AddWithTime(const Observable& observation, Time t) {
  if (t > lastAdd_) lastAdd_ = t;
  // An observation at 100.1 s sets pendingTime_ to 101 s, the end of its one-second bucket. Later
  // ones after 100 s and up to 101 s just join the pending value; older ones go straight to their
  // buckets.
  if (t > pendingTime_) {
    advance(t);
    mergePendingUpdates();
    pendingTime_ = levels_[0].end;
    pending_->CopyFrom(observation);
    dirty_ = true;
  } else if (t > pendingTime_ - levels_[0].size) {
    pending_->Add(observation);
    dirty_ = true;
  } else {
    mergeValue(observation, t);
  }
}

void timeSeries::mergePendingUpdates() {
  if (!dirty_) return;
  mergeValue(*pending_, pendingTime_);
  pending_->Clear();
  dirty_ = false;
}

void timeSeries::mergeValue(const Observable& observation, Time t) {
  for (tsLevel& level : levels_) {
    // Counts whole buckets back from the end: with an end of 100 s, a size of 1 s and t at 97.6 s,
    // q is 2 and the index 57, where 59 is the newest. A time outside this level's window is
    // skipped here but still reaches the total.
    const int64_t q = std::chrono::duration_cast<Duration>(level.end - t).count() / level.size.count();
    const int64_t index = (numBuckets_ - 1) - q;
    if (index < 0 || index >= numBuckets_) continue;
    std::unique_ptr<Observable>& bucket = level.buckets[(level.oldest + index) % numBuckets_];
    if (!bucket) bucket = provider_();
    bucket->Add(observation);
  }
  total_->Add(observation);
}

void timeSeries::advance(Time t) {
  if (!(t > levels_[0].end)) return;
  for (tsLevel& level : levels_) {
    if (!(level.end < t)) break;
    // After a gap of a whole window nothing in the ring is current, so it is emptied and its end
    // moved close to t in one go; the loop below makes the last step if t is not on a boundary.
    if (!(t < level.end + level.size * numBuckets_)) {
      for (std::unique_ptr<Observable>& bucket : level.buckets) {
        if (bucket) bucket->Clear();
      }
      level.end = truncate(t, level.size);
    }
    while (t > level.end) {
      level.end += std::chrono::duration_cast<Time::duration>(level.size);
      level.newest = level.oldest;
      level.oldest = (level.oldest + 1) % numBuckets_;
      // The slot just reused still holds values from one full turn ago.
      if (level.buckets[level.newest]) level.buckets[level.newest]->Clear();
    }
    // The next level must reach this level's end, not just t, because the pending value is merged
    // at the end of the finest bucket.
    t = level.end;
  }
}

std::unique_ptr<Observable> timeSeries::Latest(int level, int num) {
  const Time now = clock_->Time();
  if (levels_[0].end < now) advance(now);
  mergePendingUpdates();
  std::unique_ptr<Observable> result = provider_();
  const tsLevel& l = levels_[level];
  int index = l.newest;
  // Walks back from the newest bucket and wraps around, so a num above numBuckets_ would count
  // buckets twice.
  for (int i = 0; i < num; ++i) {
    if (l.buckets[index]) result->Add(*l.buckets[index]);
    index = index == 0 ? numBuckets_ - 1 : index - 1;
  }
  return result;
}

std::unique_ptr<Observable> timeSeries::Range(Time start, Time finish) {
  std::optional<std::vector<std::unique_ptr<Observable>>> results = ComputeRange(start, finish, 1);
  if (!results || results->empty()) return provider_();
  return std::move((*results)[0]);
}

std::unique_ptr<Observable> timeSeries::Recent(Duration delta) {
  const Time now = clock_->Time();
  return Range(now - std::chrono::duration_cast<Time::duration>(delta), now);
}

std::optional<std::vector<std::unique_ptr<Observable>>> timeSeries::ComputeRange(Time start, Time finish, int num) {
  if (start > finish) {
    logging::Errorf("start > finish, %v>%v", timeText(start), timeText(finish));
    return std::nullopt;
  }
  if (num < 0) {
    logging::Errorf("num < 0, %v", num);
    return std::nullopt;
  }
  std::vector<std::unique_ptr<Observable>> results(num);
  if (num == 0) return results;
  // Takes the finest level that reaches back to start, or else the coarsest with whatever it
  // holds. In a minute-hour series, a start 5 minutes before the end is read from the one-minute
  // buckets.
  tsLevel* chosen = &levels_.back();
  for (tsLevel& level : levels_) {
    if (!(start < level.end - level.size * numBuckets_)) {
      chosen = &level;
      break;
    }
  }
  extract(*chosen, start, finish, num, results);
  return results;
}

void timeSeries::extract(tsLevel& level, Time start, Time finish, int num,
                         std::vector<std::unique_ptr<Observable>>& results) {
  mergePendingUpdates();
  const Duration srcInterval = level.size;
  // The remainder is dropped: 1 s in 3 parts gives 333333333 ns each. num must not be zero, which
  // ComputeRange ensures.
  const Duration dstInterval = std::chrono::duration_cast<Duration>(finish - start) / num;
  Time dstStart = start;
  Time srcStart = level.end - srcInterval * numBuckets_;
  int64_t srcIndex = 0;
  if (dstStart > srcStart) {
    const int64_t skip = std::chrono::duration_cast<Duration>(dstStart - srcStart).count() / srcInterval.count();
    srcIndex = skip;
    srcStart += srcInterval * skip;
  }
  for (int i = 0; i < num; ++i) {
    reset(results[i], provider_);
    const Time dstEnd = dstStart + dstInterval;
    while (srcIndex < numBuckets_ && srcStart < dstEnd) {
      Time srcEnd = srcStart + srcInterval;
      // No bucket is taken to last beyond the latest add: 10 added 0.1 s into a bucket counts in
      // full for a range that ends at 0.5 s.
      if (srcEnd > lastAdd_) srcEnd = lastAdd_;
      if (!(srcEnd < dstStart)) {
        const std::unique_ptr<Observable>& source = level.buckets[(srcIndex + level.oldest) % numBuckets_];
        if (!(srcStart < dstStart) && !(srcEnd > dstEnd)) {
          if (source) results[i]->Add(*source);
        } else {
          const Time from = std::max(srcStart, dstStart);
          const Time to = std::min(srcEnd, dstEnd);
          // Treats a bucket's value as spread evenly over its time, so a bucket of 10 split into
          // two halves gives 5 and 5.
          const double fraction = std::chrono::duration<double>(to - from).count() /
                                  std::chrono::duration<double>(srcEnd - srcStart).count();
          std::unique_ptr<Observable> part = provider_();
          if (source) part->CopyFrom(*source);
          part->Multiply(fraction);
          results[i]->Add(*part);
        }
        // This bucket reaches into the next sub-interval, so srcIndex stays on it for the next
        // round.
        if (srcEnd > dstEnd) break;
      }
      ++srcIndex;
      srcStart += srcInterval;
    }
    dstStart += dstInterval;
  }
}

const Observable& timeSeries::Total() {
  mergePendingUpdates();
  return *total_;
}

MinuteHourSeries::MinuteHourSeries(Provider provider, std::shared_ptr<const Clock> clock) {
  init(minuteHourSeriesResolutions(), std::move(provider), kMinuteHourBuckets, std::move(clock));
}

std::unique_ptr<MinuteHourSeries> NewMinuteHourSeries(Provider provider) {
  return std::make_unique<MinuteHourSeries>(std::move(provider), std::make_shared<defaultClock>());
}

std::unique_ptr<MinuteHourSeries> NewMinuteHourSeriesWithClock(Provider provider, std::shared_ptr<const Clock> clock) {
  return std::make_unique<MinuteHourSeries>(std::move(provider), std::move(clock));
}

}  // namespace timeseries
