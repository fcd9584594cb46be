// Registration of the dark-launch evaluation (privacy.context.DarkLaunchEvaluation).
#pragma once

namespace privacy::context {

// Registers dark_launch_evaluation.proto after the files it imports.
void InitDarkLaunchEvaluationSchema();

}  // namespace privacy::context
