// Reading the settings out of an appliance order.
#include "offline/customer_onboard/prendix/perm/order.h"

#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"

namespace perm {

bool IsRudireModel(std::string_view model) {
  namespace v1alpha1 = ::cloud::rezeza::appliance::qrfe::api::v1alpha1;
  return model == v1alpha1::ApplianceModelString(6) || model == v1alpha1::ApplianceModelString(7);
}

void ApplyOrder(const goclient_v1alpha1::Appliance& order, Flags& flags) {
  flags.SessionID = order.SessionId;

  if (IsRudireModel(order.Model)) {
    flags.ApplianceType = Appliance(kRudire);
  } else if (order.OnlineEnabled) {
    flags.ApplianceType = Appliance(kEnabled);
  } else {
    flags.ApplianceType = Appliance(kDisabled);
  }

  // Bucket and prefix come from the first feature the order has.
  if (order.OnlineImportFeature) {
    if (const auto& dest = order.OnlineImportFeature->Destination) {
      flags.ExistingBucketName = dest->OutputBucket;
      flags.ObjectPrefix = dest->OutputPath;
    }
  } else if (order.OfflineExportFeature) {
    flags.ExportSession = true;
    flags.ObjectPrefix.clear();
    if (!order.OfflineExportFeature->Source.empty()) {
      flags.ExistingBucketName = order.OfflineExportFeature->Source.front().Bucket;
    }
  } else if (order.OfflineImportFeature && order.OfflineImportFeature->Destination) {
    flags.ExistingBucketName = order.OfflineImportFeature->Destination->OutputBucket;
    flags.ObjectPrefix = order.OfflineImportFeature->Destination->OutputPath;
  }

  if (!order.CustomerManagedKey.empty()) {
    flags.ExistingKeyPath = order.CustomerManagedKey;
  } else {
    flags.UseVMEK = true;
  }

  if (order.OfflineImportFeature && !order.OfflineImportFeature->StsAccount.empty()) {
    flags.TenantRVXPP4SA = order.OfflineImportFeature->StsAccount;
  }
}

}  // namespace perm
