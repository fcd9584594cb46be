// Keeps the request-statistics schema linked and registered.
#include "stats/request/statsrequest_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "stats/histogram/proto/legacy_histogram.h"
#include "stats/request/statsrequest.pb.h"
#include "storage/datapol/annotations/datapol_schema.h"

namespace statsrequest {

// Brings up the annotation and legacy histogram schemas and then references the request-statistics
// descriptor table, so that its imports are ready first and the linker keeps its registration.
void InitStatsRequestSchema() {
  PRENDIX_COMPONENT_INIT("stats/request") {
    ::datapol::InitDatapolAnnotations();
    stats::InitLegacyHistogramSchema();
    proto2::KeepLinked(descriptor_table_stats_2frequest_2fstatsrequest_2eproto);
  };
}

}  // namespace statsrequest
