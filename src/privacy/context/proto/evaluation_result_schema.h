// Registration of the policy evaluation counters (privacy.context.PolicyEvaluationResults).
#pragma once

namespace privacy::context {

// Registers evaluation_result.proto after the files it imports.
void InitEvaluationResultSchema();

}  // namespace privacy::context
