// The default-configuration trace record builder.
#include "privacy/context/builders/default_trace_info_builder.h"

namespace privacy::context {

// The two members are independent: either may be given alone, and with neither the result is a
// record with no fields set.
PrivacyContextDefaultTraceInfo PrivacyContextDefaultTraceInfoBuilder::Build() const {
  PrivacyContextDefaultTraceInfo info;
  if (inactive_reason) info.set_inactive_reason(*inactive_reason);
  if (existing_product_id) info.set_existing_product_id(*existing_product_id);
  return info;
}

}  // namespace privacy::context
