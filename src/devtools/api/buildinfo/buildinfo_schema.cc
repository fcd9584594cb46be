// Keeps the build description schema linked and registered.
#include "devtools/api/buildinfo/buildinfo_schema.h"

#include "core/component.h"
#include "devtools/api/buildinfo/buildinfo.pb.h"
#include "net/proto2/bridge/message_set.h"
#include "net/proto2/proto/schema_link.h"

namespace devtools::api::buildinfo {

void InitBuildinfoSchema() {
  PRENDIX_COMPONENT_INIT("devtools/api/buildinfo") {
    proto2::bridge::InitMessageSet();
    // Referring to the descriptor table keeps the linker from dropping the generated object file,
    // whose static initialisers register the schema. The message-set schema comes first because
    // buildinfo.proto imports it.
    proto2::KeepLinked(descriptor_table_devtools_2fapi_2fbuildinfo_2fbuildinfo_2eproto);
  };
}

}  // namespace devtools::api::buildinfo
