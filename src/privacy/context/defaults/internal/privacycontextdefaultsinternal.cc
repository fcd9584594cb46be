// The product-identifier hook's process-wide slot.
#include "privacy/context/defaults/internal/privacycontextdefaultsinternal.h"

#include "core/component.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaultsinternal {

// Holds the one process-wide hook, built on the first call with a function that ignores its
// arguments. The function-local static makes that first construction happen once even with
// concurrent callers, and the object is never deleted, so references stay valid during static
// destruction. The component initialiser calls the accessor merely to force the construction at
// start-up.
ProductIDChangeHook& OnProductIDChange() {
  static auto* const hook =
      new ProductIDChangeHook([](int32_t, privacy::context::PrivacyContextDefaultConfig_Source) {});
  return *hook;
}

void InitPrivacyContextDefaultsInternal() {
  PRENDIX_COMPONENT_INIT("privacy/context/defaults/internal") { OnProductIDChange(); };
}

}  // namespace privacycontextdefaultsinternal
