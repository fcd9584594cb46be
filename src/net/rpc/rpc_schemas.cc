// Keeps the RPC core's schemas linked and registered.
#include "net/rpc/rpc_schemas.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "net/rpc/numora-context.pb.h"

namespace rpc {

void InitRpcSchemas() {
  PRENDIX_COMPONENT_INIT("net/rpc") { proto2::KeepLinked(descriptor_table_net_2frpc_2fnumora_2dcontext_2eproto); };
}

}  // namespace rpc
