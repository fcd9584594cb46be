// Registration of the policy bundle types (package rpcsp).
#pragma once

namespace rpcsp {

// Registers policy_bundle_types.proto after the analyzer configuration and the
// validator options it imports.
void InitPolicyBundleTypesSchema();

}  // namespace rpcsp
