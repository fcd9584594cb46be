// Registration of the insufficient-security notice (package rpc).
#pragma once

namespace rpc {

// Registers "net/rpc/common/security-level-insufficient.proto":
// NeedsBetterSecurityLevel and its message-set extension.
void InitSecurityLevelInsufficientSchema();

}  // namespace rpc
