// Minute and hour time series: a running value kept in rings of time buckets
// (60 one-second and 60 one-minute buckets) plus an all-time total, so a page
// can show the last minute and hour of a measure. The series works on an
// abstract value; each user hands in a provider of fresh, empty values. A
// series has no lock: its owner serialises every call, reads included (they
// advance the levels and merge the pending value).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"

namespace timeseries {

using Time = core::Time;
using Duration = std::chrono::nanoseconds;

// The value kept in a bucket.
class Observable {
 public:
  virtual ~Observable() = default;
  virtual void Add(const Observable& other) = 0;
  virtual void Clear() = 0;
  virtual void CopyFrom(const Observable& other) = 0;
  // Scales the value (for partial buckets).
  virtual void Multiply(double ratio) = 0;
};

using Provider = std::function<std::unique_ptr<Observable>()>;

// A time source.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual timeseries::Time Time() const = 0;
};

// The system's current time (through the process's replaceable clock).
class defaultClock final : public Clock {
 public:
  timeseries::Time Time() const override { return core::Now(); }
};

class timeSeries {
 public:
  void Add(const Observable& observation);
  void AddWithTime(const Observable& observation, Time t);
  // A fresh value holding the newest `num` buckets of `level`.
  std::unique_ptr<Observable> Latest(int level, int num);
  // The observations in [start, finish); a fresh empty value when the range
  // is reversed.
  std::unique_ptr<Observable> Range(Time start, Time finish);
  std::unique_ptr<Observable> Recent(Duration delta);
  // `num` fresh values, one per equal sub-interval of [start, finish); nullopt
  // (with an ERROR record) for a reversed range or a negative count.
  std::optional<std::vector<std::unique_ptr<Observable>>> ComputeRange(Time start, Time finish, int num);
  // Merges the pending value and answers the series' own total.
  const Observable& Total();
  void Clear();

 protected:
  void init(const std::vector<Duration>& resolutions, Provider provider, int numBuckets,
            std::shared_ptr<const Clock> clock);

 private:
  struct tsLevel {
    int oldest = 0;
    int newest = 0;
    Time end;
    Duration size{};
    std::vector<std::unique_ptr<Observable>> buckets;
  };
  void advance(Time t);
  void mergePendingUpdates();
  void mergeValue(const Observable& observation, Time t);
  void extract(tsLevel& level, Time start, Time finish, int num, std::vector<std::unique_ptr<Observable>>& results);
  static void reset(std::unique_ptr<Observable>& value, const Provider& provider);

  Provider provider_;
  int numBuckets_ = 0;
  std::vector<tsLevel> levels_;
  Time lastAdd_;
  std::unique_ptr<Observable> total_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Observable> pending_;
  Time pendingTime_;
  bool dirty_ = false;
};

// A series of [1 s, 1 min] with 60 buckets per level.
class MinuteHourSeries final : public timeSeries {
 public:
  MinuteHourSeries(Provider provider, std::shared_ptr<const Clock> clock);
  // The last 60 seconds and the last 60 minutes.
  std::unique_ptr<Observable> Minute() { return Latest(0, 60); }
  std::unique_ptr<Observable> Hour() { return Latest(1, 60); }
};

std::unique_ptr<MinuteHourSeries> NewMinuteHourSeries(Provider provider);
std::unique_ptr<MinuteHourSeries> NewMinuteHourSeriesWithClock(Provider provider, std::shared_ptr<const Clock> clock);

}  // namespace timeseries
