// The per-code facts of the RPC space, for the space and the queries of this
// component.
#pragma once

#include <string_view>

#include "net/rpc/rpcstatus/rpcstatus.h"

namespace rpcstatus {

// Empty for a code outside 0 to 28.
std::string_view CodeText(Code code);
// UNKNOWN for a code outside the table and for OK, which is never carried.
status::Code CodeCanonical(Code code);
// False outside the table.
bool CodePersistent(Code code);
bool CodeLocalized(Code code);
// LegacyApplicationError outside the table.
Legacy CodeLegacy(Code code);

}  // namespace rpcstatus
