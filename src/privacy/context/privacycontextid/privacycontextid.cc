// New identifiers from the shared random source.
#include "privacy/context/privacycontextid/privacycontextid.h"

#include "core/random.h"
#include "privacy/context/proto/privacy_context_id.pb.h"

namespace privacycontextid {

privacy::context::PrivacyContextId New() {
  privacy::context::PrivacyContextId id;
  id.set_rand_lo(core::Random());
  id.set_rand_hi(core::Random());
  return id;
}

}  // namespace privacycontextid
