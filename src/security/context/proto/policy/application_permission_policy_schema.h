// Registration of the application permission policy (package security.context).
#pragma once

namespace security::context {

// Registers application_permission_policy.proto after the endpoint policy,
// policy processing and data-governance annotations.
void InitApplicationPermissionPolicySchema();

}  // namespace security::context
