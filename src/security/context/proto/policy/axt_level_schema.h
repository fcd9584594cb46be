// Registration of the access-level ladder (package rpcsp).
#pragma once

namespace rpcsp {

// Registers axt_level.proto after the data-policy annotations.
void InitAxtLevelSchema();

}  // namespace rpcsp
