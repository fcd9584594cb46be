// The key under which the RPC layer stores a request's validated security
// context in the request context, and the context's interface as the
// forwarding of original authority reads it. Both readers (forwarding and
// credsinternal) depend on this one declared base, not on each other.
#pragma once

#include <memory>

#include "base/hooks/contextkey.h"

namespace security::credentials {
class IAMRequestAttributes;
class UserPrincipalProto;
}  // namespace security::credentials

namespace security::context {
class LoggableSecurityContextProto;
}  // namespace security::context

namespace securityinternalkeys {

// One answer of the context: whether it has the thing, and the thing. A
// context may report a thing present and still give no object.
template <typename T>
struct Reported {
  const T* value = nullptr;
  bool present = false;
};

// The validated security context of a request. Answers point into the
// context, which outlives them; the context never changes.
class InternalVs {
 public:
  virtual ~InternalVs() = default;
  // The IAM request attributes of the request.
  virtual Reported<security::credentials::IAMRequestAttributes> IAMAttributes() const = 0;
  // The loggable security context; null when the context has none.
  virtual const security::context::LoggableSecurityContextProto* LoggableProto() const = 0;
  // The user on whose behalf the request runs.
  virtual Reported<security::credentials::UserPrincipalProto> User() const = 0;
};

// What the RPC layer stores under ContextKey(). A value of any other type
// under the key is present but offers neither interface.
using ValidatedSecurity = std::shared_ptr<const InternalVs>;

// The one process-wide key, commented "security.ValidatedSecurity".
const contextkey::Key<ValidatedSecurity>& ContextKey();

}  // namespace securityinternalkeys
