// Keeps the generated files of the descriptor schema linked and registered.
#include "net/proto2/proto/descriptor_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "net/proto2/proto/descriptor.pb.h"
#include "net/proto2/proto/empty.pb.h"
#include "net/proto2/proto/mirror_options.pb.h"

namespace proto2 {

void InitDescriptorSchema() {
  PRENDIX_COMPONENT_INIT("net/proto2/proto") {
    // In import order. Referencing a table keeps its file linked; the pool
    // parses a file only when first asked.
    proto2::KeepLinked(descriptor_table_net_2fproto2_2fproto_2fdescriptor_2eproto);
    proto2::KeepLinked(descriptor_table_net_2fproto2_2fproto_2fmirror_5foptions_2eproto);
    proto2::KeepLinked(descriptor_table_net_2fproto2_2fproto_2fempty_2eproto);
  };
}

}  // namespace proto2
