// Keeps the control front end's extension schemas linked and registered.
#include "cloud/control2/frontend/extensions/protos/extensions_schema.h"

#include "cloud/control2/frontend/extensions/protos/extension_registry.pb.h"
#include "cloud/control2/frontend/extensions/protos/tenant_extension_config.pb.h"
#include "core/component.h"
#include "net/proto2/proto/schema_link.h"

namespace cloud::control2::frontend::extensions::protos {

void InitExtensionsSchemas() {
  PRENDIX_COMPONENT_INIT("cloud/control2/frontend/extensions/protos") {
    proto2::KeepLinked(descriptor_table_cloud_2fcontrol2_2ffrontend_2fextensions_2fprotos_2fextension_5fregistry_2eproto);
    proto2::KeepLinked(
        descriptor_table_cloud_2fcontrol2_2ffrontend_2fextensions_2fprotos_2ftenant_5fextension_5fconfig_2eproto);
  };
}

}  // namespace cloud::control2::frontend::extensions::protos
