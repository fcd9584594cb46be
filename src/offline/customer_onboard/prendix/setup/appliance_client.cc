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
  // Either offline feature's transfer account may be granted roles on the
  // bucket (perm::ApplyOrder takes the one of the session's direction).
  const std::pair<const char*, const std::string*> accounts[] = {
      {"order field offlineImportFeature.stsAccount",
       order->OfflineImportFeature ? &order->OfflineImportFeature->StsAccount : nullptr},
      {"order field offlineExportFeature.stsAccount",
       order->OfflineExportFeature ? &order->OfflineExportFeature->StsAccount : nullptr},
  };
  for (const auto& [field, account] : accounts) {
    if (!account || account->empty()) continue;
    if (core::Error err = CheckAddress(field, *account)) return err;
  }
  perm::ApplyOrder(*order, flags);
  return core::Error();
}

}  // namespace prendix
