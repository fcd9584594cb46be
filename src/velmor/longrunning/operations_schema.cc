// Keeps the generated long-running operation schema linked and registered.
#include "velmor/longrunning/operations_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "velmor/longrunning/operations.pb.h"
#include "velmor/rpc/rpc_schema.h"

namespace velmor::longrunning {

void InitOperationsSchema() {
  PRENDIX_COMPONENT_INIT("velmor/longrunning") {
    velmor::rpc::InitRpcSchemas();
    proto2::KeepLinked(descriptor_table_velmor_2flongrunning_2foperations_2eproto);
  };
}

}  // namespace velmor::longrunning
