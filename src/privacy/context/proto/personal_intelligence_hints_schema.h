// Registration of the personal-intelligence hints schema (package
// privacy.context).
#pragma once

namespace privacy::context {

void InitPersonalIntelligenceHintsSchema();

}  // namespace privacy::context
