// Keeps the generated field-use tracking annotations linked and registered.
#include "net/proto2/contrib/fielduse/field_use_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "net/proto2/contrib/fielduse/field_use.pb.h"

namespace fielduse {

void InitFieldUseSchema() {
  PRENDIX_COMPONENT_INIT("net/proto2/contrib/fielduse") {
    proto2::KeepLinked(descriptor_table_net_2fproto2_2fcontrib_2ffielduse_2ffield_5fuse_2eproto);
  };
}

}  // namespace fielduse
