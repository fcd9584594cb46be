/*
 * Creates the shared context key on first use and never destroys it, even at exit.
 */
#include "security/credentials/securityinternalkeys/securityinternalkeys.h"

namespace securityinternalkeys {

const contextkey::Key<ValidatedSecurity>& ContextKey() {
  static const auto* key = new contextkey::Key<ValidatedSecurity>("security.ValidatedSecurity");
  return *key;
}

}  // namespace securityinternalkeys
