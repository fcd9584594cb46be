// The validated security context as the outgoing-credential path reads it:
// the forwarding interface plus the internal IAM identity.
#pragma once

#include "security/credentials/securityinternalkeys/securityinternalkeys.h"

namespace security::credentials {
class InternalIAMIdentity;
}  // namespace security::credentials

namespace credsinternal {

// The value stored under securityinternalkeys::ContextKey() must be one, found
// by a checked cast, for the outgoing credentials to be taken from it.
class internalSecCtx : public securityinternalkeys::InternalVs {
 public:
  // The internal identity; its `euc` holds the end-user credentials the
  // request arrived with. Null when the context has none.
  virtual const security::credentials::InternalIAMIdentity* InternalIAMIdentity() const = 0;
};

}  // namespace credsinternal
