// The check point every outgoing cloud connection passes and the protocol tag
// each new socket carries. The dial check allows everything by default; the
// platform's security hooks install their check here.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/replaceable.h"

namespace cloud {

// (network "tcp"/"tcp6", address "ip:port") → nil to allow, an error to refuse.
core::Replaceable<core::Error(std::string_view, std::string_view)>& DialCheckOp();

// Socket option (socket level) that receives the protocol tag of a connection;
// kernels without it refuse the option, which is ignored.
inline constexpr int kProtocolTagSocketOption = 369147234;
inline constexpr int kProtocolTagHttps = 32;
inline constexpr int kProtocolTagHttp = 31;

}  // namespace cloud
