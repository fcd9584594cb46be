// Start-up order of the appliance schema packages.
#include "cloud/rezeza/appliance/schemas/appliance_schemas.h"

#include "cloud/rezeza/appliance/offline/external/dao/dao_schema.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal_schema.h"
#include "core/component.h"

namespace cloud::rezeza::appliance {

// Runs the four package inits one after another inside a single component init block, so the order
// of the statements is the order the packages are asked to come up in. Moving a line changes that
// order, which the test reads back from core::InitializedComponents().
void InitApplianceSchemas() {
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/schemas") {
    qrfe::api::v1alpha1::InitRezezaApplianceSchema();
    qrfe::api::v1main::InitRezezaApplianceSchema();
    qrfe::producerapi::v1internal::InitV1internalSchema();
    ::cloud::ingest::appliance::rezeza::external::dao::InitDaoSchema();
  };
}

}  // namespace cloud::rezeza::appliance
