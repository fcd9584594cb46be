// The "quietmark" algorithm: backends in groups of ten, groups visited in
// bit-reversed order from a per-frontend offset, down backends of the head
// replaced by healthy backends of the tail through a bit-reversed ring.
#pragma once

#include "util/subsetting/subset.h"

namespace quietmark {

struct internalParams {
  int64_t NumLots = 0;
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Offset = 0;
};

struct ringEntry {
  uint64_t Position = 0;
  int64_t Backend = 0;
};

class BalancedSubsetter final : public subset::Subsetter {
 public:
  explicit BalancedSubsetter(uint64_t frontendID) : FrontendID(frontendID) {}

  std::vector<int64_t> Subset(const subset::Params& p) const override;

  uint64_t FrontendID;
};

// 0 .. numLots - 1 in bit-reversed order.
std::vector<int64_t> generateLots(int64_t numLots);

}  // namespace quietmark
