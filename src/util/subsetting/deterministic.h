// The "deterministic" algorithm: each round of frontends splits one
// permutation of the backends into disjoint subsets, rebalanced around down
// backends.
#pragma once

#include <optional>

#include "util/subsetting/subset.h"

namespace deterministic {

class BalancedSubsetter final : public subset::Subsetter {
 public:
  explicit BalancedSubsetter(int64_t frontendID, std::optional<double> minSubsetSizeFraction = std::nullopt)
      : MinSubsetSizeFraction(minSubsetSizeFraction), FrontendID(frontendID) {}

  std::vector<int64_t> Subset(const subset::Params& p) const override;

  std::optional<double> MinSubsetSizeFraction;  // absent: 0.1
  int64_t FrontendID;
};

// Moves backends from the largest subsets to the smallest so that sizes differ
// by at most one; `total` is the number of backends in all subsets.
void rebalance(int64_t total, std::vector<std::vector<int64_t>>& subsets);

}  // namespace deterministic
