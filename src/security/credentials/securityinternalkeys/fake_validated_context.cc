/*
 * Puts the given validated security value under `ContextKey()` in a context derived from the
 * background one.
 */
#include "security/credentials/securityinternalkeys/fake_validated_context.h"

#include <utility>

namespace securityinternalkeys::testing {

core::Context WithValidatedSecurity(ValidatedSecurity value) {
  return core::WithValue(core::Context::Background(), ContextKey(), std::move(value));
}

}  // namespace securityinternalkeys::testing
