// Registration of the logical policies (ptoken.LogicalPolicy).
#pragma once

namespace ptoken {

// Registers logical_policy.proto after the log and data-policy annotations.
void InitLogicalPolicySchema();

}  // namespace ptoken
