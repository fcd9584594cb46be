// Keeps the producer appliance API schema linked and registered, and registers
// its service descriptor with the RPC core.
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal_schema.h"

#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.pb.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.rillet.h"
#include "core/component.h"

namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal {

void InitV1internalSchema() {
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/qrfe/producerapi/v1internal") {
    InitV1internalSchemaFiles();
    RegisterRezezaApplianceServiceDesc();
  };
}

}  // namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal
