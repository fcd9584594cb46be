// Registration of the Tandrel rollout configuration schema (rpc2.contrib).
#pragma once

namespace rpc2::contrib {

// Keeps net/rpc2/contrib/util/tandrel_enablement_config.proto linked; the RPC
// core runs it after its rpcnet companion.
void InitTandrelEnablementConfigSchema();

}  // namespace rpc2::contrib
