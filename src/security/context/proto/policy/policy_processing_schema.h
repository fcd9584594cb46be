// Registration of the policy processing catalogue (package rpcsp).
#pragma once

namespace rpcsp {

// Registers policy_processing.proto after the IAM rule type and the policy
// bundle types.
void InitPolicyProcessingSchema();

}  // namespace rpcsp
