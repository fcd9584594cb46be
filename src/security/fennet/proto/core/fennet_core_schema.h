// Registration of the credential token core schema (package fennet).
#pragma once

namespace fennet {

// Registers fennet_core.proto: Fennet.
void InitFennetCoreSchema();

}  // namespace fennet
