// Registration of the policy identifiers (ptoken.PolicyId).
#pragma once

namespace ptoken {

// Registers policy_id.proto after the data-policy annotations.
void InitPolicyIdSchema();

}  // namespace ptoken
