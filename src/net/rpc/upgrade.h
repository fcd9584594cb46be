// The connection upgrade: the one-shot HTTP/1.0 request that switches a new
// client connection to the frame protocol while naming the wire protocol
// version and the security versions the client speaks, and the reading of
// the server's answer. Every line of the request ends with a lone line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace rpc {

class bufferedReader;
class conn;

// The upgrade request's path and the headers of the exchange (the response's
// names as they are quoted in errors).
inline constexpr std::string_view kUpgradePath = "/___rPc_sWiTcH___";
inline constexpr std::string_view kProtocolVersionHeader = "X-Velmor-Rpcprotocolversion";
inline constexpr std::string_view kSecurityVersionHeader = "X-Velmor-Securityversion";

// What the server's answer fixed.
struct handshakeInfo {
  int32_t protocolVersion = 0;  // RPC_WireProtocolVersion::VERSION
  uint32_t securityVersion = 0;
};

// The wire protocol version this client sends: 9, or 7 with the flag
// rpc_opt_in_client_connection_failure_status off.
int32_t sentProtocolVersion();

// Writes the upgrade request in one write through the connection's watcher;
// `wireSecurity` (the security protocol's name on the wire) adds the
// security lines unless empty. "writing HTTP request: %s" on failure.
core::Error sendHTTPRequest(conn& c, std::string_view wireSecurity);

// The available versions of `protocol` in decimal, one space apart; version
// 1 of "narv" only with the flag rpc_client_enable_narv1.
std::string securityVersionHeader(std::string_view protocol);

// Reads the upgrade response from r (which keeps every byte after its empty
// line) and takes the wire protocol and security versions from it.
std::pair<handshakeInfo, core::Error> readHTTPResponse(conn& c, bufferedReader& r, std::string_view wireSecurity);

// The version n of a header value "1.n", between `minimum` and `sent`.
std::pair<int64_t, core::Error> parseProtocolVersionResponse(std::string_view value, int64_t minimum, int64_t sent);

// "bad X-Velmor-Rpcprotocolversion: <quoted value>".
core::Error xVelmorRPCProtocolVersionError(std::string_view value);

}  // namespace rpc
