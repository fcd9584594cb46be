// Keeps the distribution schema linked and registered.
#include "monitoring/tallyz/api/distribution_schema.h"

#include "core/component.h"
#include "monitoring/tallyz/api/distribution.pb.h"
#include "net/proto2/proto/schema_link.h"

namespace tallyz {

PortSet& accumulated() {
  static auto* set = new PortSet;
  return *set;
}

void InitDistributionSchema() {
  PRENDIX_COMPONENT_INIT("monitoring/tallyz/api") {
    proto2::KeepLinked(descriptor_table_monitoring_2ftallyz_2fapi_2fdistribution_2eproto);
    accumulated();
  };
}

}  // namespace tallyz
