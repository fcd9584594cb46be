// Keeps the main-version appliance API schema linked and registered, and
// registers its service descriptor with the RPC core.
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"

#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.pb.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.rillet.h"
#include "core/component.h"

namespace cloud::rezeza::appliance::qrfe::api::v1main {

void InitRezezaApplianceSchema() {
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/qrfe/api/v1main") {
    InitRezezaApplianceSchemaFiles();
    RegisterRezezaApplianceServiceDesc();
  };
}

}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
