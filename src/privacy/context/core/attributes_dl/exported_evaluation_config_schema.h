// Registration of the exported dark-launch evaluation configurations
// (privacy.context.ExportedEvaluationConfig).
#pragma once

namespace privacy::context {

// Registers exported_evaluation_config.proto.
void InitExportedEvaluationConfigSchema();

}  // namespace privacy::context
