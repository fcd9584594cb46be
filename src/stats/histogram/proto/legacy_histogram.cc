// The builder of LegacyHistogramState (the schema's init is generated from
// this directory's CMakeLists.txt).
#include "stats/histogram/proto/legacy_histogram.h"

namespace stats {

LegacyHistogramState LegacyHistogramState_builder::Build() const {
  LegacyHistogramState state;
  state.mutable_boundaries()->Add(Boundaries.begin(), Boundaries.end());
  state.mutable_buckets()->Add(Buckets.begin(), Buckets.end());
  if (Total) state.set_total(*Total);
  if (Sum) state.set_sum(*Sum);
  if (SumOfSquares) state.set_sum_of_squares(*SumOfSquares);
  if (Min) state.set_min(*Min);
  if (Max) state.set_max(*Max);
  return state;
}

}  // namespace stats
