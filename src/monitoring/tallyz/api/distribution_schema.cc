// Brings up the distribution schema and the empty port set.
#include "monitoring/tallyz/api/distribution_schema.h"

#include "core/component.h"

namespace tallyz {

PortSet& accumulated() {
  static auto* set = new PortSet;
  return *set;
}

void InitDistributionSchema() {
  PRENDIX_COMPONENT_INIT("monitoring/tallyz/api") {
    InitDistributionSchemaFiles();
    accumulated();
  };
}

}  // namespace tallyz
