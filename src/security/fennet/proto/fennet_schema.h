// Registration of the credential token description schema (package fennet).
#pragma once

namespace fennet {

// Registers fennet.proto after the core, principal, message set and boundary
// proxy option schemas it imports.
void InitFennetSchema();

}  // namespace fennet
