// Reading the appliance order into the settings.
#include "offline/customer_onboard/prendix/setup/appliance_client.h"

#include "core/format.h"
#include "offline/customer_onboard/prendix/perm/order.h"
#include "offline/customer_onboard/prendix/setup/settings.h"

namespace prendix {

core::Error InitFlags(const core::Context& ctx, goclient_v1alpha1::Service& la, perm::Flags& flags) {
  // The get call refuses a name with an empty, "." or ".." segment before
  // anything is sent, so the name cannot step out of its place in the path.
  auto order = la.Projects->Locations->Appliances->Get(flags.ApplianceResource).Context(ctx).Do();
  if (!order.ok()) return core::Errorf("error in fetching appliance resource: %v", order.error());
  // An answer of null, {} or no body holds no order: nothing may be taken
  // from it as if the customer had chosen it.
  if (order->Name.empty()) {
    return core::Errorf("error in fetching appliance resource: the answer for %q holds no appliance order",
                        flags.ApplianceResource);
  }
  // The order's transfer account is granted roles on the bucket.
  if (order->OfflineImportFeature && !order->OfflineImportFeature->StsAccount.empty()) {
    if (core::Error err = CheckAddress("order field offlineImportFeature.stsAccount",
                                       order->OfflineImportFeature->StsAccount)) {
      return err;
    }
  }
  perm::ApplyOrder(*order, flags);
  return core::Error();
}

}  // namespace prendix
