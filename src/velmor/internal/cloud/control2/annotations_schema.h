// Registration of the control-plane annotations (velmor.internal.cloud.control2):
// the service options `frontend` and `backend` and the method option `handler`.
#pragma once

namespace velmor::internal::cloud::control2 {

// Registers annotations.proto after the tenant-extension schema it imports.
void InitAnnotationsSchema();

}  // namespace velmor::internal::cloud::control2
