// Registration of the key-management service schema (velmor.cloud.kms.v1).
#pragma once

#include "velmor/cloud/kms.grpc.pb.h"
#include "velmor/cloud/kms.pb.h"

namespace velmor::cloud {

// Keeps the generated schema linked so it is in the process-wide registry.
void InitKmsSchema();

}  // namespace velmor::cloud
