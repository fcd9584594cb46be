// The security registries: written during static initialisation, read
// without locks afterwards.
#include "net/rpc/security_registry.h"

#include <algorithm>

#include "base/log/log.h"
#include "net/rpc/fixed_statuses.h"

namespace rpc {
namespace {

// Keeps three maps behind one heap pointer and answers the security lookups from them.
// RegisterSecurity fills the maps, and both it and the lookups reach them through made(), which
// creates them on first use, so static initialisers may register in whatever order they run.
// Whether a version is usable is asked of its Enabled callback at each lookup and not stored, so
// answers can change between calls.
struct registries {
  std::map<securityVersion, SecurityFuncs> securityFuncsMap;
  std::map<std::string, std::vector<uint32_t>, std::less<>> securityVersions;
  std::map<std::string, std::string, std::less<>> securityProtocolName;
};

// Never destroyed: lookups may run while the process exits.
registries*& registry() {
  static registries* r = nullptr;
  return r;
}

registries& made() {
  if (registry() == nullptr) internal::makeSecurityRegistries();
  return *registry();
}

// An entry without an Enabled callback counts as disabled. The result points into the map, so it
// holds only while that entry stays there.
const SecurityFuncs* enabledEntry(const securityVersion& v) {
  const auto& funcs = made().securityFuncsMap;
  const auto it = funcs.find(v);
  if (it == funcs.end() || !it->second.Enabled || !it->second.Enabled()) return nullptr;
  return &it->second;
}

}  // namespace

void RegisterSecurity(std::string_view protocol, uint32_t version, SecurityFuncs funcs,
                      std::string_view configuredName) {
  registries& r = made();
  // Registering the same pair again replaces its callbacks, while the version list below keeps a
  // single entry.
  r.securityFuncsMap[{std::string(protocol), version}] = std::move(funcs);
  std::vector<uint32_t>& versions = r.securityVersions[std::string(protocol)];
  if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
    // Inserting before the first larger version keeps the list sorted: adding 2 to {1, 3} gives
    // {1, 2, 3}.
    versions.insert(std::upper_bound(versions.begin(), versions.end(), version), version);
  }
  if (!configuredName.empty()) r.securityProtocolName[std::string(configuredName)] = std::string(protocol);
}

std::vector<uint32_t> availableSecurityVersions(std::string_view protocol) {
  std::vector<uint32_t> out;
  const auto& versions = made().securityVersions;
  const auto it = versions.find(protocol);
  if (it == versions.end()) return out;
  for (uint32_t v : it->second) {
    if (enabledEntry({std::string(protocol), v}) != nullptr) out.push_back(v);
  }
  return out;
}

std::string securityInfo(std::string_view protocol) {
  std::string out;
  for (uint32_t v : availableSecurityVersions(protocol)) {
    const SecurityFuncs* f = enabledEntry({std::string(protocol), v});
    const std::string info = f->SecurityInfo ? f->SecurityInfo() : std::string();
    // Skipping empty texts avoids stray commas: "a", "" and "b" give "a,b".
    if (info.empty()) continue;
    if (!out.empty()) out += ',';
    out += info;
  }
  return out;
}

std::string securityProtocolName(std::string_view configuredName) {
  const auto& names = made().securityProtocolName;
  const auto it = names.find(configuredName);
  return it == names.end() ? std::string() : it->second;
}

std::pair<std::unique_ptr<AuthInfo>, core::Error> initSecurity(const securityVersion& version, AuthIO& io) {
  const SecurityFuncs* f = enabledEntry(version);
  // An enabled entry that lacks an InitSecurity callback is refused like an unknown version.
  if (f == nullptr || !f->InitSecurity) return initNoSecurity(io);
  return f->InitSecurity(io);
}

std::pair<std::unique_ptr<AuthInfo>, core::Error> initNoSecurity(AuthIO& io) {
  logging::Errorf("connection to %s: %s", io.Addr(), errNoSecurity().Message());
  return {nullptr, errNoSecurity()};
}

namespace internal {

void makeSecurityRegistries() {
  if (registry() == nullptr) registry() = new registries();
}

// Assigns empty maps into the existing object, so pointers got from enabledEntry before this
// dangle.
void resetSecurityRegistriesForTest() { made() = registries(); }

}  // namespace internal

}  // namespace rpc
