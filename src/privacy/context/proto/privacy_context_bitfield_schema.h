// Registration of the privacy context's bitfield index schema (package
// privacy.context).
#pragma once

namespace privacy::context {

void InitPrivacyContextBitfieldSchema();

}  // namespace privacy::context
