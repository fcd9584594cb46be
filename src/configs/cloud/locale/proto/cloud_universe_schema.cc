// Keeps the cloud-universe description linked and registered.
#include "configs/cloud/locale/proto/cloud_universe_schema.h"

#include "configs/cloud/locale/proto/cloud_universe.pb.h"
#include "core/component.h"
#include "net/proto2/proto/schema_link.h"

namespace configs::cloud::universe {

void InitCloudUniverseSchema() {
  PRENDIX_COMPONENT_INIT("configs/cloud/locale/proto") {
    // Naming the generated descriptor table makes this object file refer to the one that defines
    // it, so a static link cannot leave that one out as unused.
    proto2::KeepLinked(descriptor_table_configs_2fcloud_2flocale_2fproto_2fcloud_5funiverse_2eproto);
  };
}

}  // namespace configs::cloud::universe
