// Keeps the generated error schemas linked and registered.
#include "velmor/rpc/rpc_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "velmor/rpc/code.pb.h"
#include "velmor/rpc/error_details.pb.h"
#include "velmor/rpc/status.pb.h"

namespace velmor::rpc {

// Without these references a linker may leave the generated objects out of the program when they
// come from a static library, and lookups by file name in the pool would then fail.
void InitRpcSchemas() {
  PRENDIX_COMPONENT_INIT("velmor/rpc") {
    proto2::KeepLinked(descriptor_table_velmor_2frpc_2fcode_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2frpc_2fstatus_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2frpc_2ferror_5fdetails_2eproto);
  };
}

}  // namespace velmor::rpc
