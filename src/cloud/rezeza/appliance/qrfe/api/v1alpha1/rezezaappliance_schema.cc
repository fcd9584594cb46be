// Keeps the appliance API schema linked and registered, and registers its
// service descriptor with the RPC core.
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"

#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.pb.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.rillet.h"
#include "core/component.h"
#include "core/schema/schema_names.h"

namespace cloud::rezeza::appliance::qrfe::api::v1alpha1 {

void InitRezezaApplianceSchema() {
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/qrfe/api/v1alpha1") {
    InitRezezaApplianceSchemaFiles();
    RegisterRezezaApplianceServiceDesc();
  };
}

std::string ApplianceModelString(int number) {
  return core::schema::EnumValueName(Appliance_Model_descriptor(), number);
}

}  // namespace cloud::rezeza::appliance::qrfe::api::v1alpha1
