// Proxy lists of the RPC server: which proxy roles may speak for which
// proxied roles. Two families are flags (plain RPC proxying, HTTP carried over
// RPC), each list under an old and a new name; a third family holds the access
// proxy's groups. The RPC core makes them at start-up and checks after flag
// parsing that the old and new names of its own lists do not disagree. Nothing
// in this program consults the lists for a call.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "core/error.h"

namespace rpc {

// The proxied roles one proxy (or any proxy) may carry.
struct roleSet {
  bool anyRole = false;                // role "*"
  std::set<std::string> roles;         // roles covered exactly
  std::set<std::string> rolePrefixes;  // roles written with a trailing "*", stored without it
};

// One list, and the flag value of one flag name. Its text is mappings
// separated by ";", each a proxy role, ":" and proxied roles separated by ",";
// "*" stands for any proxy or any role, a role ending in "*" for a prefix.
class proxyInfo final : public flag::Value {
 public:
  // Nothing: the list is read through its fields.
  std::any Get() const override { return {}; }
  // The flag library's set: marks the list as set by flag, then set(text).
  core::Error Set(std::string_view text) override;
  // The normalised list.
  std::string String() const override { return value; }

  // Replaces the list with `text`. A mapping that is not exactly one proxy
  // and its roles gives "bad mapping %v": the mappings before it stay added
  // and `value` stays empty.
  core::Error set(std::string_view text);
  // Adds one proxied role to the set of `proxy` ("*": any proxy). An empty
  // role adds nothing.
  void add(std::string_view proxy, std::string_view role);

  std::string value;  // the accepted mappings joined with ";"
  std::optional<roleSet> anyProxy;
  std::optional<std::map<std::string, roleSet, std::less<>>> proxies;
  bool setByFlag = false;
};

// One family of lists.
struct ProxyACL {
  proxyInfo allowlist;               // the new allowlist flag
  proxyInfo denylist;                // the new denylist flag
  const ProxyACL* mergedWith = nullptr;
  proxyInfo whitelist;               // the old allowlist flag
  proxyInfo blacklist;               // the old denylist flag
};

// Declares the family's four flags "<prefix>_whitelist", "_blacklist",
// "_allowlist" and "_denylist" on `set` and stores the defaults after
// declaring them, so every flag's recorded default text is empty. `p` must
// outlive `set`.
void registerProxyFlag(flag::FlagSet& set, ProxyACL& p, std::string_view prefix, std::string_view desc,
                       std::string_view defaultAllowlist, std::string_view defaultDenylist);

// The process-wide families, made by the core's start-up step; null before.
ProxyACL* defaultProxyACL();            // flags "rpc_proxy_*"
ProxyACL* defaultPlusOmbroxProxyACL();  // no flags; the access proxy's groups
ProxyACL* HTTPProxyACL();               // flags "http_over_rpc_proxy_*"

// The built-in list of the access proxy's groups: each group followed by
// ":*", joined with ";", stored in `p`'s whitelist and then its allowlist,
// not as by flag.
void setOmbroxProxyList(ProxyACL& p, const std::vector<std::string>& groups);

// What the check decides for `p`: the FATAL text when its old and new names
// conflict, nothing otherwise. `taskUser` is asked only inside a cluster task
// (a non-empty `taskHandle`) whose allowlists conflict.
std::optional<std::string_view> proxyFlagConflict(const ProxyACL& p, bool checkDisabled, std::string_view taskHandle,
                                                  const std::function<std::string()>& taskUser,
                                                  const std::set<std::string>& exemptUsers);

// The start-up hook: the check on defaultProxyACL with the process's flag,
// environment and exempt users; a conflict is a FATAL record.
void validateRPCProxyFlags();

namespace internal {
// The core's start-up steps: the three families with their flags; the check's
// registration and the access proxy's list.
void makeProxyACLs();
void registerProxyCheckAndOmbroxList();
}  // namespace internal

}  // namespace rpc
