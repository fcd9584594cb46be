// Proxy lists: their text form, their flags, the three families and the
// start-up check of the old and new flag names.
#include "net/rpc/proxy_acl.h"

#include "base/log/log.h"
#include "base/velmor/init.h"
#include "core/env.h"
#include "core/format.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/split_text.h"
#include "net/rpc/startup_patterns.h"
#include "corp/access/ombrox/ombroxgroups/ombroxgroups.h"
#include "pellar/taskenv/taskenv.h"

namespace rpc {
namespace {

// Parses proxy-list texts into role sets plus a normalised text, and builds the three linked
// families at start-up. makeProxyACLs must run first: it creates the families and declares the
// flags, while registerProxyCheckAndOmbroxList dereferences a family it made. Flag parsing then
// fills the lists through Set, which also marks them, and the registered hook compares the marked
// old and new lists of the plain RPC family by normalised text. Built-in lists go through the
// unmarked set, so they never take part in a conflict by themselves.
constexpr std::string_view kAllowlistWarning =
    "Please be extra careful in using the old -whitelist flag and new -allowlist flag together, or in migrating "
    "from the old one to the new one. The mixed usage of these flags has led to production outages.";
constexpr std::string_view kDenylistWarning =
    "Please be extra careful in using the old -blacklist flag and new -denylist flag together, or in migrating "
    "from the old one to the new one. The mixed usage of these flags has led to production outages.";
constexpr std::string_view kHTTPOverRPCDescription =
    "HTTP-over-RPC proxy. Allowlist indicating which combinations of proxy role / proxied roles are allowed for "
    "HTTP over RPC. Format: semicolon-separated list of colon-separated pairs of a proxy role and a "
    "comma-separated list of proxied roles. On both sides of the colon, the wildcard '*' is also accepted. "
    "Example: 'trusted-proxy:*;semi-trusted-proxy:a,b,c'. Roles of company-wide HTTP over Rillet proxies (e.g. "
    "Ombrox) are always allowed, no matter the flag value, though they can be blocked via the "
    "--http_over_rpc_proxy_blacklist flag if necessary.";
// Where our own documentation continues the warnings and the description.
constexpr std::string_view kPointer = "See docs/ARCHITECTURE.md, \"Proxy lists\".";

constexpr std::string_view kAllowlistConflict =
    "If both flags rpc_proxy_allowlist and rpc_proxy_whitelist are set, they cannot be set to different values.";
constexpr std::string_view kDenylistConflict =
    "If both flags rpc_proxy_denylist and rpc_proxy_blacklist are set, they cannot be set to different values.";
constexpr std::string_view kAnyProxyAnyRole = "*:*";

std::string withPointer(std::string_view text) { return core::Sprintf("%s %s", text, kPointer); }

// Never destroyed: the flag set holds their lists.
struct Families {
  ProxyACL* defaultProxyACL = nullptr;
  ProxyACL* defaultPlusOmbroxProxyACL = nullptr;
  ProxyACL* HTTPProxyACL = nullptr;
};
Families& families() {
  static auto* f = new Families();
  return *f;
}

// A new family with its flags on the process-wide set, combined with `with`.
ProxyACL* mergedProxyFlag(std::string_view prefix, std::string_view desc, std::string_view defaultAllowlist,
                          std::string_view defaultDenylist, const ProxyACL* with) {
  auto* p = new ProxyACL();
  registerProxyFlag(flag::CommandLine(), *p, prefix, desc, defaultAllowlist, defaultDenylist);
  p->mergedWith = with;
  return p;
}

// Compares normalised texts, not role sets: "p:r;" equals "p:r", but "a:x;b:y" and "b:y;a:x"
// differ although they grant the same. A flag explicitly given an empty text still counts as set.
bool conflicting(const proxyInfo& a, const proxyInfo& b) {
  return a.setByFlag && b.setByFlag && a.value != b.value;
}

}  // namespace

core::Error proxyInfo::Set(std::string_view text) {
  // Marked before parsing, so a refused text leaves the mark on too.
  setByFlag = true;
  return set(text);
}

core::Error proxyInfo::set(std::string_view text) {
  // Everything parsed earlier goes first, since add only ever accumulates; an empty text therefore
  // leaves both role maps absent.
  value.clear();
  anyProxy.reset();
  proxies.reset();
  if (text.empty()) return {};
  std::string accepted;
  for (std::string_view mapping : splitText(text, ';')) {
    // Skipping empty mappings is what normalises the text: "a:x;;b:y" becomes "a:x;b:y", and ";;"
    // becomes empty.
    if (mapping.empty()) continue;
    const std::vector<std::string_view> parts = splitText(mapping, ':');
    // "a:x:y" splits into three parts and "bad" into one, so both are refused. In "p:r;bad;q:s"
    // the return comes before q is looked at, and before value is assigned.
    if (parts.size() != 2) return core::Errorf("bad mapping %v", mapping);
    for (std::string_view role : splitText(parts[1], ',')) add(parts[0], role);
    if (!accepted.empty()) accepted += ';';
    accepted += mapping;
  }
  value = std::move(accepted);
  return {};
}

// Creates the proxy's entry only when absent, so repeated mappings add up: "p:a;p:b" lets p carry
// both a and b. The entry is made before the role is examined, so "p:" still leaves p listed, with
// no roles.
void proxyInfo::add(std::string_view proxy, std::string_view role) {
  roleSet* roles = nullptr;
  if (proxy == "*") {
    if (!anyProxy) anyProxy.emplace();
    roles = &*anyProxy;
  } else {
    if (!proxies) proxies.emplace();
    roles = &(*proxies)[std::string(proxy)];
  }
  // The bare "*" has to be tested before the suffix, or it would be stored as an empty prefix.
  // "y*" is stored as the prefix "y".
  if (role == "*") {
    roles->anyRole = true;
  } else if (role.ends_with('*')) {
    role.remove_suffix(1);
    roles->rolePrefixes.emplace(role);
  } else if (!role.empty()) {
    roles->roles.emplace(role);
  }
}

void registerProxyFlag(flag::FlagSet& set, ProxyACL& p, std::string_view prefix, std::string_view desc,
                       std::string_view defaultAllowlist, std::string_view defaultDenylist) {
  const std::string allowWarning = withPointer(kAllowlistWarning);
  const std::string denyWarning = withPointer(kDenylistWarning);
  const std::string name(prefix);
  set.Var(p.whitelist, name + "_whitelist", core::Sprintf("%v whitelist. %v", desc, allowWarning));
  set.Var(p.blacklist, name + "_blacklist", core::Sprintf("%v blacklist. %v", desc, denyWarning));
  // The defaults are built in: a refusal cannot happen and is not reported.
  static_cast<void>(p.whitelist.set(defaultAllowlist));
  static_cast<void>(p.blacklist.set(defaultDenylist));
  set.Var(p.allowlist, name + "_allowlist", core::Sprintf("%v allowlist. %v", desc, allowWarning));
  set.Var(p.denylist, name + "_denylist", core::Sprintf("%v denylist. %v", desc, denyWarning));
  // Stored with set rather than Set, so setByFlag stays false and a default never counts as a
  // value the user chose.
  static_cast<void>(p.allowlist.set(defaultAllowlist));
  static_cast<void>(p.denylist.set(defaultDenylist));
}

ProxyACL* defaultProxyACL() { return families().defaultProxyACL; }
ProxyACL* defaultPlusOmbroxProxyACL() { return families().defaultPlusOmbroxProxyACL; }
ProxyACL* HTTPProxyACL() { return families().HTTPProxyACL; }

void setOmbroxProxyList(ProxyACL& p, const std::vector<std::string>& groups) {
  // With no groups this stays empty, and both lists are cleared.
  std::string list;
  for (const std::string& group : groups) {
    if (!list.empty()) list += ';';
    list += group + ":*";
  }
  // Group names are built in and hold no separator: nothing can be refused.
  static_cast<void>(p.whitelist.set(list));
  static_cast<void>(p.allowlist.set(list));
}

// Checks the allowlists first, then the denylists, and reports at most one conflict. The returned
// view points at a constant, so it outlives the call.
std::optional<std::string_view> proxyFlagConflict(const ProxyACL& p, bool checkDisabled, std::string_view taskHandle,
                                                  const std::function<std::string()>& taskUser,
                                                  const std::set<std::string>& exemptUsers) {
  if (checkDisabled) return std::nullopt;
  // Only the new allowlist's text is compared with "*:*"; the same text under the old name exempts
  // nothing.
  if (conflicting(p.allowlist, p.whitelist)) {
    // The exemptions, in this order: the user's own name is only looked up
    // inside a cluster task.
    const bool exempt = p.allowlist.value == kAnyProxyAnyRole || taskHandle.empty() ||
                        exemptUsers.contains(taskUser());
    // An exempt allowlist conflict falls through, so differing denylists are still reported; those
    // have no exemption besides checkDisabled.
    if (!exempt) return kAllowlistConflict;
  }
  if (conflicting(p.denylist, p.blacklist)) return kDenylistConflict;
  return std::nullopt;
}

void validateRPCProxyFlags() {
  // The user lookup is passed as a function, not called here, so it runs only if the decision gets
  // that far.
  const std::optional<std::string_view> conflict =
      proxyFlagConflict(*defaultProxyACL(), Flags().rillet_disable_proxy_flags_sanity_check,
                        core::Getenv("PELLAR_TASK_HANDLE"), pellarletlib::PellarUser, allowlistedUsers());
  if (conflict) logging::Fatal(*conflict);
}

namespace internal {

// Built in dependency order, since each family stores a pointer to the one before: HTTP to the
// access proxy's family, that one to the default, and the default to null.
void makeProxyACLs() {
  Families& f = families();
  f.defaultProxyACL = mergedProxyFlag("rpc_proxy", "RPC proxy", "", "", nullptr);
  // Made without registerProxyFlag, so no flag can mark its lists; they stay empty until
  // registerProxyCheckAndOmbroxList fills them.
  f.defaultPlusOmbroxProxyACL = new ProxyACL();
  f.defaultPlusOmbroxProxyACL->mergedWith = f.defaultProxyACL;
  f.HTTPProxyACL = mergedProxyFlag("http_over_rpc_proxy", withPointer(kHTTPOverRPCDescription),
                                   "*:untrusted-http-proxy", "", f.defaultPlusOmbroxProxyACL);
}

void registerProxyCheckAndOmbroxList() {
  velmor::RegisterInit(validateRPCProxyFlags);
  setOmbroxProxyList(*defaultPlusOmbroxProxyACL(), ombroxgroups::Ombrox());
}

}  // namespace internal
}  // namespace rpc
