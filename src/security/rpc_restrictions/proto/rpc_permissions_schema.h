// Registration of the RPC permissions (security_rpc_restrictions).
#pragma once

namespace security_rpc_restrictions {

// rpc_permissions.proto, after the two restriction files.
void InitRpcPermissionsSchema();

}  // namespace security_rpc_restrictions
