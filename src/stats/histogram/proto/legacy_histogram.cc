// Registration of the legacy histogram schema and its builder.
#include "stats/histogram/proto/legacy_histogram.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"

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

void InitLegacyHistogramSchema() {
  PRENDIX_COMPONENT_INIT("stats/histogram/proto") {
    proto2::KeepLinked(descriptor_table_stats_2fhistogram_2fproto_2flegacy_5fhistogram_2eproto);
  };
}

}  // namespace stats
