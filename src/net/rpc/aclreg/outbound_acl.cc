// The pass-through outbound access list and the process-wide slot.
#include "net/rpc/aclreg/outbound_acl.h"

#include <atomic>

namespace aclreg {
namespace {

// Keeps the process-wide outbound list in an atomic pointer and answers lookups in a server's
// dependency scopes. The slot is built on first use, so static initialisers in other files can
// already install a list.
std::atomic<OutboundACLInterface*>& outboundSlot() {
  static auto* builtin = new nullOutboundACL;
  static std::atomic<OutboundACLInterface*> acl{builtin};
  return acl;
}

}  // namespace

bool DependencyScopes::HasModels() const { return Scopes.has_value() && !Scopes->empty(); }

std::pair<ScopeInstance, bool> DependencyScopes::Instance(const ScopeID& id) const {
  if (!Scopes) return {"", false};
  auto it = Scopes->find(id);
  if (it == Scopes->end()) return {"", false};
  return {it->second, true};
}

bool nullOutboundACL::IsAllowed(const OutboundInfo&) { return true; }

OutboundACLInterface& OutboundACL() { return *outboundSlot().load(); }

// A single atomic exchange, so no list installed in between goes unreported.
OutboundACLInterface& SetOutboundACL(OutboundACLInterface& acl) { return *outboundSlot().exchange(&acl); }

}  // namespace aclreg
