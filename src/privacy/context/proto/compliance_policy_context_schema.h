// Registration of the compliance policy context (privacy.context.CompliancePolicyContext).
#pragma once

namespace privacy::context {

// Registers compliance_policy_context.proto after the files it imports.
void InitCompliancePolicyContextSchema();

}  // namespace privacy::context
