// Keeps the control-plane annotations linked and registered.
#include "velmor/internal/cloud/control2/annotations_schema.h"

#include "cloud/control2/frontend/extensions/protos/extensions_schema.h"
#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"

namespace velmor::internal::cloud::control2 {

void InitAnnotationsSchema() {
  // The call below needs its leading colons: inside this namespace a bare cloud:: would be looked
  // up in velmor::internal::cloud first.
  PRENDIX_COMPONENT_INIT("velmor/internal/cloud/control2") {
    ::cloud::control2::frontend::extensions::protos::InitExtensionsSchemas();
    // The symbol spells the proto's path, so moving annotations.proto means changing it here too.
    proto2::KeepLinked(descriptor_table_velmor_2finternal_2fcloud_2fcontrol2_2fannotations_2eproto);
  };
}

}  // namespace velmor::internal::cloud::control2
