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
  bool export_order = false;
  if (order.OnlineImportFeature) {
    if (const auto& dest = order.OnlineImportFeature->Destination) {
      flags.ExistingBucketName = dest->OutputBucket;
      flags.ObjectPrefix = dest->OutputPath;
    }
  } else if (order.OfflineExportFeature) {
    export_order = true;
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

  // The transfer account: each offline feature may name one. The feature that
  // gave the session its direction wins (the export feature for an export
  // order), as its account is the one that moves this session's data; the
  // other stands in when it names none. An order naming none keeps the flag's.
  const std::string_view import_account =
      order.OfflineImportFeature ? std::string_view(order.OfflineImportFeature->StsAccount) : "";
  const std::string_view export_account =
      order.OfflineExportFeature ? std::string_view(order.OfflineExportFeature->StsAccount) : "";
  const std::string_view first = export_order ? export_account : import_account;
  const std::string_view second = export_order ? import_account : export_account;
  if (!first.empty()) {
    flags.TenantRVXPP4SA = first;
  } else if (!second.empty()) {
    flags.TenantRVXPP4SA = second;
  }
}

}  // namespace perm
