// Registration of the security policy administration schema (package security.context).
#pragma once

namespace security::context {

// Registers rpc_security_policy_admin.proto after the data-policy annotations.
void InitRpcSecurityPolicyAdminSchema();

}  // namespace security::context
