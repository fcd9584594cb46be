// The upgrade request and response.
#include "net/rpc/upgrade.h"

#include <charconv>
#include <cstring>

#include "core/format.h"
#include "net/rpc/conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/http_response.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/security_registry.h"

namespace rpc {

// The flag is read anew on each call, and readHTTPResponse uses the result as its upper bound. It
// must not change between request and response, or the answer is checked against a version that
// was not sent.
int32_t sentProtocolVersion() {
  return Flags().rpc_opt_in_client_connection_failure_status
             ? RPC_WireProtocolVersion::CONNECTION_FAILURE_STATUS_UNKNOWN_OK
             : RPC_WireProtocolVersion::SECURE_CHANNEL_OPTIONS;
}

core::Error sendHTTPRequest(conn& c, std::string_view wireSecurity) {
  std::string req = core::Sprintf("GET %s HTTP/1.0\nX-Velmor-RpcProtocolVersion: 1.%d\n", kUpgradePath,
                                  sentProtocolVersion());
  if (!wireSecurity.empty()) {
    core::AppendF(req, "X-Velmor-SecurityProtocol: %s\n", wireSecurity);
    core::AppendF(req, "X-Velmor-SecurityVersion: %s\n", securityVersionHeader(wireSecurity));
    // The info line is left out when there is nothing to say, rather than sent with an empty
    // value.
    if (const std::string info = securityInfo(wireSecurity); !info.empty()) {
      core::AppendF(req, "X-Velmor-SecurityInfo: %s\n", info);
    }
  }
  // The empty line ends the request head; without it the server would go on waiting for headers.
  req += '\n';
  auto [n, err] = c.rw->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (err) return core::Errorf("writing HTTP request: %s", err.Message());
  return {};
}

std::string securityVersionHeader(std::string_view protocol) {
  std::string out;
  const bool narv1 = Flags().rpc_client_enable_narv1;
  for (uint32_t v : availableSecurityVersions(protocol)) {
    if (!narv1 && protocol == "narv" && v == 1) continue;
    // Testing the output, not the position, avoids a leading space when the first version is
    // skipped: versions 1 and 2 of narv with the flag off give "2".
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

std::pair<handshakeInfo, core::Error> readHTTPResponse(conn&, bufferedReader& r, std::string_view wireSecurity) {
  // Peek leaves the five bytes in the reader, so readResponseHead still sees the whole status
  // line.
  auto [first, peekErr] = r.Peek(5);
  if (peekErr) return {{}, core::Errorf("reading initial server response: %s", peekErr.Message())};
  if (std::memcmp(first.data(), "HTTP/", 5) != 0) {
    return {{}, core::New("invalid server response: not Rillet, or ancient Rillet")};
  }
  core::Result<httpResponseHead> head = readResponseHead(r);
  if (!head.ok()) return {{}, core::Errorf("reading server HTTP response: %s", head.error().Message())};
  if (head->code < 200 || head->code > 299) {
    return {{}, core::Errorf("server rejected connection: %s", head->status)};
  }
  handshakeInfo info;
  auto [version, err] =
      parseProtocolVersionResponse(head->Get(kProtocolVersionHeader), RPC_WireProtocolVersion::BASE,
                                   sentProtocolVersion());
  if (err) return {{}, err};
  info.protocolVersion = static_cast<int32_t>(version);
  // Without a security protocol the security version stays 0, and a header naming one is not
  // looked at.
  if (wireSecurity.empty()) return {info, {}};
  if (const std::string sv = head->Get(kSecurityVersionHeader); !sv.empty()) {
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
    // The number must fill the whole value: "2x" stops at the x and is refused, as are a sign and
    // a number too large for 32 bits.
    if (ec != std::errc() || end != sv.data() + sv.size()) {
      return {{}, core::Errorf("bad %s: %q", kSecurityVersionHeader, sv)};
    }
    info.securityVersion = n;
  } else if (const std::vector<uint32_t> versions = availableSecurityVersions(wireSecurity); !versions.empty()) {
    // A server that names no version gets the first available one; with none available it stays 0.
    info.securityVersion = versions.front();
  }
  return {info, {}};
}

std::pair<int64_t, core::Error> parseProtocolVersionResponse(std::string_view value, int64_t minimum, int64_t sent) {
  if (value.size() < 3 || value[0] != '1' || value[1] != '.') return {0, xVelmorRPCProtocolVersionError(value)};
  std::string_view digits = value.substr(2);
  // from_chars takes a minus sign but no plus, so one plus is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The last test refuses "1.+-5", which would otherwise parse as -5 once its plus is gone. "1.+"
  // fails as empty.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() != value.size() - 2 && digits.starts_with('-'))) {
    return {0, xVelmorRPCProtocolVersionError(value)};
  }
  if (n < minimum) {
    return {0, core::Errorf("bad %s: %q interpreted as 1.%d below minimum of 1.%d", kProtocolVersionHeader, value, n,
                            minimum)};
  }
  // A server may choose an older version but not a newer one: with 7 sent, "1.9" is refused.
  if (n > sent) {
    return {0, core::Errorf("bad %s: %q interpreted as 1.%d larger than sent version 1.%d", kProtocolVersionHeader,
                            value, n, sent)};
  }
  return {n, {}};
}

core::Error xVelmorRPCProtocolVersionError(std::string_view value) {
  return core::Errorf("bad %s: %q", kProtocolVersionHeader, value);
}

}  // namespace rpc
