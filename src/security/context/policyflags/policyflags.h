// The switches of the RPC security policy: rpc_use_rpc_security_policy and
// rpc_darklaunch_rpc_security_policy. Nothing in this program applies the
// policy; the flags are accepted and kept.
#pragma once

namespace policyflags {

// rpc_use_rpc_security_policy; false unless given.
bool UsePolicy();
// rpc_darklaunch_rpc_security_policy; false unless given.
bool Darklaunch();

// Declares the two flags, after the ignored-services flag.
void InitPolicyFlags();

}  // namespace policyflags
