// The process-wide outbound access list, asked before each outgoing call with
// the facts of the call, and the dependency scopes those facts may carry. Only
// the pass-through list is built in: every call may go out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"

namespace aclreg {

using ScopeID = std::string;
using ScopeInstance = std::string;

// The dependency scopes of a server: a map from scope to instance, or none.
struct DependencyScopes {
  std::optional<std::map<ScopeID, ScopeInstance>> Scopes;

  // True when there is a map and it is not empty.
  bool HasModels() const;
  // The instance stored for `id` and true, or "" and false.
  std::pair<ScopeInstance, bool> Instance(const ScopeID& id) const;
};

// The facts of an outgoing call.
struct OutboundInfo {
  std::string Service;
  std::string Method;
  std::string PellarCell;
  std::string PhysicalPellarCell;
  std::string UnauthenticatedHost;
  std::string Username;
  std::string RemoteAddress;
  bool IsPellarJob = false;
  double ServerLayer = 0;
  std::optional<DependencyScopes> ServerScopes;
  bool IsExempt = false;
  production::dependency::rpc::outboundacl::Protocol Protocol =
      production::dependency::rpc::outboundacl::PROTOCOL_UNKNOWN;
  std::string DialAddr;
  std::string ProtoPackageName;
  std::string PellarJobName;
};

class OutboundACLInterface {
 public:
  virtual ~OutboundACLInterface() = default;
  // True when the call described by `info` may go out.
  virtual bool IsAllowed(const OutboundInfo& info) = 0;
};

// Allows every call.
class nullOutboundACL final : public OutboundACLInterface {
 public:
  bool IsAllowed(const OutboundInfo& info) override;
};

// The list in force; a nullOutboundACL unless one was installed.
OutboundACLInterface& OutboundACL();
// Installs `acl` (which must outlive its use) and returns the previous list.
// Done during static initialisation, or by tests.
OutboundACLInterface& SetOutboundACL(OutboundACLInterface& acl);

}  // namespace aclreg
