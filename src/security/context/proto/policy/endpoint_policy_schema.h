// Registration of the endpoint policy (package security.context).
#pragma once

namespace security::context {

// Registers endpoint_policy.proto after the policy vocabulary, credential
// conditions, data-governance annotations and universe it imports.
void InitEndpointPolicySchema();

}  // namespace security::context
