// The legacy histogram schema: its registration and the builder of
// LegacyHistogramState.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stats/histogram/proto/legacy_histogram.pb.h"

namespace stats {

// One entry per field: the lists, and each scalar only when given.
struct LegacyHistogramState_builder {
  std::vector<int64_t> Boundaries;
  std::vector<int64_t> Buckets;
  std::optional<int64_t> Total;
  std::optional<int64_t> Sum;
  std::optional<double> SumOfSquares;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;

  // Copies the lists and sets each given scalar with its presence mark.
  LegacyHistogramState Build() const;
};

// Registers "stats/histogram/proto/legacy_histogram.proto".
void InitLegacyHistogramSchema();

}  // namespace stats
