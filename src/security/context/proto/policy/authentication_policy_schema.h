// Registration of the authentication policy schema (package security.context).
#pragma once

namespace security::context {

// Registers authentication_policy.proto after the IAM policy type.
void InitAuthenticationPolicySchema();

}  // namespace security::context
