// The registry of security protocol implementations, keyed by protocol name
// and version, filled during static initialisation (nothing registers in this
// program), and the choice of a connection's security layer from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/rpc/auth_info.h"

namespace rpc {

struct securityVersion {
  std::string protocol;
  uint32_t version = 0;
  friend auto operator<=>(const securityVersion&, const securityVersion&) = default;
};

struct SecurityFuncs {
  std::function<std::pair<std::unique_ptr<AuthInfo>, core::Error>(AuthIO&)> InitSecurity;
  std::function<std::string()> SecurityInfo;
  std::function<bool()> Enabled;
};

// Registers an implementation of `protocol` at `version` (versions are kept
// lowest first) and, when `configuredName` is not empty, the configured name
// that stands for the protocol. For static initialisation only: the
// registry is read without locks afterwards.
void RegisterSecurity(std::string_view protocol, uint32_t version, SecurityFuncs funcs,
                      std::string_view configuredName = {});

// The versions of `protocol` whose implementation is registered and enabled,
// in the order the registry lists them; none for an unknown protocol.
std::vector<uint32_t> availableSecurityVersions(std::string_view protocol);
// The non-empty security texts of those versions, joined with ",".
std::string securityInfo(std::string_view protocol);
// The protocol used on the wire for a configured security name; empty when
// none is registered.
std::string securityProtocolName(std::string_view configuredName);
// The layer of `version` made over io, or initNoSecurity's failure when that
// version is not registered or not enabled.
std::pair<std::unique_ptr<AuthInfo>, core::Error> initSecurity(const securityVersion& version, AuthIO& io);
// Logs "connection to %s: %s" at ERROR and fails with errNoSecurity.
std::pair<std::unique_ptr<AuthInfo>, core::Error> initNoSecurity(AuthIO& io);

namespace internal {
// Start-up: the three registries, empty.
void makeSecurityRegistries();
// Tests: empties the registries.
void resetSecurityRegistriesForTest();
}  // namespace internal

}  // namespace rpc
