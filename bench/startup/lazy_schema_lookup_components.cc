// The lazy-schema lookups' start-up where the test links only the components
// whose files the lookups find (the ThreadSanitizer build): their inits keep
// those files linked and register the appliance's service descriptor.
#include "bench/startup/lazy_schema_lookups.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"
#include "perftools/tracing/proto/tracing_schemas.h"

namespace startup_test {

void InitForLookups() {
  // The process description with the build description and the message set.
  perftools::tracing::InitTracingSchemas();
  cloud::rezeza::appliance::qrfe::api::v1alpha1::InitRezezaApplianceSchema();
  cloud::rezeza::appliance::qrfe::api::v1main::InitRezezaApplianceSchema();
}

}  // namespace startup_test
