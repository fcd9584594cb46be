// The pieces of the statistics manager that its pages and tests reach: the
// time-series bucket and the node of one key. Shared by the component's
// sources (one unit in the unity build).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/rpc/rpcstats/rpcstats.h"

namespace rpcstats {

// One time-series bucket; its record is made on first use. A bucket is
// counted in its manager's live-bucket count exactly while it is live.
class bucket final : public timeseries::Observable {
 public:
  explicit bucket(Manager* counter) : counter_(counter) {}
  ~bucket() override;
  bucket(const bucket&) = delete;
  bucket& operator=(const bucket&) = delete;

  // Take a Stat or a bucket; any other kind aborts.
  void Add(const timeseries::Observable& other) override;
  void CopyFrom(const timeseries::Observable& other) override;
  void Clear() override;
  void Multiply(double ratio) override;
  // A new empty bucket of the same manager.
  std::unique_ptr<bucket> New() const { return std::make_unique<bucket>(counter_); }

  // The record; null while the bucket is empty.
  const Stat* stat() const { return stat_ ? &*stat_ : nullptr; }
  bool live() const { return live_; }

 private:
  void initBucket();

  std::optional<Stat> stat_;
  Manager* counter_;
  bool live_ = false;
};

// The level of a view: the minute, the hour, the total.
enum statLevel { kMinute = 0, kHour = 1, kTotal = 2 };

// The statistics node of one key. Only leaves record; a view of a node sums
// the node and its descendants. Lock order: a parent before its children.
class rpcStatsInternal {
 public:
  // Records one call at `t`, unless the node has children.
  void recordAtTime(const Stat& s, core::Time t, Manager& owner,
                    const std::shared_ptr<const timeseries::Clock>& clock);
  // This node's own view at `level`; none when it has none.
  std::optional<Stat> getInternal(int level);
  // The view at `level` of this node and its descendants.
  Stat get(int level);
  Stat Minute() { return get(kMinute); }
  Stat Hour() { return get(kHour); }
  Stat Total() { return get(kTotal); }
  // Adds every descendant not yet in `seen`, depth first in attachment order.
  void getDescendants(std::set<rpcStatsInternal*>& seen, std::vector<rpcStatsInternal*>& order);
  void addChild(std::shared_ptr<rpcStatsInternal> child);
  bool hasTimeseries();
  // Clears the series (lowering the live-bucket count) and drops it; the
  // total stays.
  void ClearSeries();
  // The total's calls with codes 2 to 8.
  int64_t countAllErrors();
  // countAllErrors of this node and each descendant once.
  int64_t Errors();
  // "%v-%v-%v": the children (by identity), the series, the total.
  std::string String();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<rpcStatsInternal>> children_;
  std::unique_ptr<timeseries::MinuteHourSeries> series_;
  std::optional<Stat> total_;
};

// The name of an observable's kind, for the abort of a wrong one.
std::string kindOf(const timeseries::Observable& value);

}  // namespace rpcstats
