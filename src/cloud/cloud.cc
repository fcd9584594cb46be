// Static initialisation of the cloud access layer.
#include "cloud/cloud.h"

#include "core/component.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/init.h"
#include "velmor/cloud/kms_schema.h"

namespace cloud {

void InitCloud() {
  PRENDIX_COMPONENT_INIT("cloud") {
    status::InitStatus();
    rpcstatus::InitRpcStatus();
    velmor::cloud::InitKmsSchema();
  };
}

}  // namespace cloud
