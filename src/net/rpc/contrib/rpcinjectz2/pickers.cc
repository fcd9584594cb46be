// The action pickers of a stored rule.
#include "core/random.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"

namespace rpcinjectz2::manager {

// The counter moves atomically, so concurrent calls get different counts. With limit_ 3 and a
// stored count of 4, this call takes 5 and returns 5 % 3 = 2.
int roundRobinPicker::Pick() {
  const int64_t next = last_.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<int>(next % limit_);
}

// Keeps running totals: weights {2, 0, 3} give thresholds {2, 2, 5} and a total of 5.
weightedPicker::weightedPicker(const std::vector<int32_t>& weights) {
  thresholds_.reserve(weights.size());
  for (const int32_t weight : weights) {
    total_ += weight;
    thresholds_.push_back(total_);
  }
}

// The first threshold strictly above x wins. With thresholds {2, 2, 5}, x of 0 or 1 picks 0 and x
// of 2 to 4 picks 2, so a zero weight is not drawn.
int weightedPicker::Pick() {
  if (total_ <= 0) return 0;
  const auto x = static_cast<int64_t>(core::Random() % static_cast<uint64_t>(total_));
  for (size_t i = 0; i < thresholds_.size(); ++i) {
    if (thresholds_[i] > x) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace rpcinjectz2::manager
