// Registration of the message-set schema and the missing-extension error.
#include "net/proto2/bridge/message_set.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"

namespace proto2::bridge {

void InitMessageSet() {
  PRENDIX_COMPONENT_INIT("net/proto2/bridge") {
    // Referencing the table keeps the generated file linked; the pool parses it
    // only when first asked.
    proto2::KeepLinked(descriptor_table_net_2fproto2_2fbridge_2fproto_2fmessage_5fset_2eproto);
  };
}

}  // namespace proto2::bridge

namespace protolegacyextension {

const core::Error& ErrMissing() {
  static const core::Error kMissing = core::New("proto: missing extension");
  return kMissing;
}

}  // namespace protolegacyextension
