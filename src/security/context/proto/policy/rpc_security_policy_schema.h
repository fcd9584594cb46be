// Registration of the RPC security policy (package security.context).
#pragma once

namespace security::context {

// Registers rpc_security_policy.proto after every policy schema and cloud API type it imports.
void InitRpcSecurityPolicySchema();

}  // namespace security::context
