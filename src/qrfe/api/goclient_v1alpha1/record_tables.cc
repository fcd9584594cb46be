// The member tables of the 26 records (keys in table order) and the records'
// MarshalJSON and UnmarshalJSON, all built on the rules of json_members.h.
#include <string>
#include <vector>

#include "qrfe/api/goclient_v1alpha1/json_members.h"
#include "qrfe/api/goclient_v1alpha1/records.h"

namespace goclient_v1alpha1 {
namespace internal {

// The tables are declared before they are defined because one record's table can name fields of
// another record type: DateTime's lists a TimeZone, and Appliance's lists ten nested records
// directly. C++ requires an explicit specialization to be declared before the first use that would
// instantiate the general template, so declaring the whole set first leaves the definitions below
// free to stand in any order. A new record needs a declaration here, a table, a MarshalJSON and an
// UnmarshalJSON instantiation.
template <>
const std::vector<Member<Date>>& MembersOf<Date>();
template <>
const std::vector<Member<TimeZone>>& MembersOf<TimeZone>();
template <>
const std::vector<Member<DateTime>>& MembersOf<DateTime>();
template <>
const std::vector<Member<TimeOfDay>>& MembersOf<TimeOfDay>();
template <>
const std::vector<Member<DenyMaintenancePeriod>>& MembersOf<DenyMaintenancePeriod>();
template <>
const std::vector<Member<ErrorInfo>>& MembersOf<ErrorInfo>();
template <>
const std::vector<Member<VcsDestination>>& MembersOf<VcsDestination>();
template <>
const std::vector<Member<VcsSource>>& MembersOf<VcsSource>();
template <>
const std::vector<Member<KubernetesFeature>>& MembersOf<KubernetesFeature>();
template <>
const std::vector<Member<RolloutInfo>>& MembersOf<RolloutInfo>();
template <>
const std::vector<Member<MaintenanceInfo>>& MembersOf<MaintenanceInfo>();
template <>
const std::vector<Member<WeeklyWindow>>& MembersOf<WeeklyWindow>();
template <>
const std::vector<Member<MaintenancePolicy>>& MembersOf<MaintenancePolicy>();
template <>
const std::vector<Member<TransferManifest>>& MembersOf<TransferManifest>();
template <>
const std::vector<Member<TransferResults>>& MembersOf<TransferResults>();
template <>
const std::vector<Member<OfflineExportFeature>>& MembersOf<OfflineExportFeature>();
template <>
const std::vector<Member<OfflineImportFeature>>& MembersOf<OfflineImportFeature>();
template <>
const std::vector<Member<OnlineImportFeature>>& MembersOf<OnlineImportFeature>();
template <>
const std::vector<Member<Value>>& MembersOf<Value>();
template <>
const std::vector<Member<Parameter>>& MembersOf<Parameter>();
template <>
const std::vector<Member<PostalAddress>>& MembersOf<PostalAddress>();
template <>
const std::vector<Member<PickupInfo>>& MembersOf<PickupInfo>();
template <>
const std::vector<Member<ShipmentInfo>>& MembersOf<ShipmentInfo>();
template <>
const std::vector<Member<Subscription>>& MembersOf<Subscription>();
template <>
const std::vector<Member<SubscriptionInfo>>& MembersOf<SubscriptionInfo>();
template <>
const std::vector<Member<Appliance>>& MembersOf<Appliance>();

// An entry pairs a JSON key with a pointer to the member that holds it. The pointer carries the
// field's C++ type, so no type is repeated here. The key must be the field name with its first
// letter in lower case, because ForceSendFields and NullFields use the name with that letter
// raised: "day" here is "Day" in those lists.
template <>
const std::vector<Member<Date>>& MembersOf<Date>() {
  // A function-local static is built once, on the first call, and concurrent first callers wait
  // for that one initialization. Building on demand also keeps the table independent of the order
  // in which globals of different source files are initialized. The braces copy the entries into
  // the vector, so Member has to stay copyable.
  static const std::vector<Member<Date>> members{
      Field("day", &Date::Day),
      Field("month", &Date::Month),
      Field("year", &Date::Year),
  };
  // The reference stays valid until static objects are destroyed at program exit, so a caller may
  // hold it without copying the vector.
  return members;
}

// No two keys of one table may differ only in letter case. Reading falls back to a match that
// ignores case, so "ID" still finds "id" here; a second key spelled "Id" would leave that fallback
// with two candidates.
template <>
const std::vector<Member<TimeZone>>& MembersOf<TimeZone>() {
  static const std::vector<Member<TimeZone>> members{
      Field("id", &TimeZone::Id),
      Field("version", &TimeZone::Version),
  };
  return members;
}

// `&DateTime::TimeZone` is the data member, while a bare `TimeZone` in this namespace is the
// record type. The field points to a record that has its own table, so "timeZone" stands for a
// nested object and the members "id" and "version" belong in MembersOf<TimeZone>, not here.
template <>
const std::vector<Member<DateTime>>& MembersOf<DateTime>() {
  // Entries are sorted by key and not by calendar meaning, which puts "month" between "minutes"
  // and "nanos" and leaves "year" last. A new entry goes to its sorted place.
  static const std::vector<Member<DateTime>> members{
      Field("day", &DateTime::Day),
      Field("hours", &DateTime::Hours),
      Field("minutes", &DateTime::Minutes),
      Field("month", &DateTime::Month),
      Field("nanos", &DateTime::Nanos),
      Field("seconds", &DateTime::Seconds),
      Field("timeZone", &DateTime::TimeZone),
      Field("utcOffset", &DateTime::UtcOffset),
      Field("year", &DateTime::Year),
  };
  return members;
}

// Midnight has the same field values as an untouched record, four zeros. To send a zero part
// explicitly, list it by field name: for 08:00 with its minutes spelled out, ForceSendFields needs
// "Minutes".
template <>
const std::vector<Member<TimeOfDay>>& MembersOf<TimeOfDay>() {
  static const std::vector<Member<TimeOfDay>> members{
      Field("hours", &TimeOfDay::Hours),
      Field("minutes", &TimeOfDay::Minutes),
      Field("nanos", &TimeOfDay::Nanos),
      Field("seconds", &TimeOfDay::Seconds),
  };
  return members;
}

// The three fields are pointers to records, so an absent date is a null pointer and stays distinct
// from a Date whose numbers are zero.
template <>
const std::vector<Member<DenyMaintenancePeriod>>& MembersOf<DenyMaintenancePeriod>() {
  static const std::vector<Member<DenyMaintenancePeriod>> members{
      Field("endDate", &DenyMaintenancePeriod::EndDate),
      Field("startDate", &DenyMaintenancePeriod::StartDate),
      Field("time", &DenyMaintenancePeriod::Time),
  };
  return members;
}

// Only the three outer names are matched against this table. The keys inside "metadata" are data,
// so they need no entries, and one of them can be written as null by naming it in NullFields, as
// in "Metadata.zone" for the key "zone".
template <>
const std::vector<Member<ErrorInfo>>& MembersOf<ErrorInfo>() {
  static const std::vector<Member<ErrorInfo>> members{
      Field("domain", &ErrorInfo::Domain),
      Field("metadata", &ErrorInfo::Metadata),
      Field("reason", &ErrorInfo::Reason),
  };
  return members;
}

// OfflineImportFeature and OnlineImportFeature both point to this record, so a member added here
// changes the JSON of both.
template <>
const std::vector<Member<VcsDestination>>& MembersOf<VcsDestination>() {
  static const std::vector<Member<VcsDestination>> members{
      Field("outputBucket", &VcsDestination::OutputBucket),
      Field("outputPath", &VcsDestination::OutputPath),
  };
  return members;
}

// The bucket name is wrapped in an object, and OfflineExportFeature holds a list of these. Two
// sources therefore look like [{"bucket": "a"}, {"bucket": "b"}] and not like a list of plain
// strings.
template <>
const std::vector<Member<VcsSource>>& MembersOf<VcsSource>() {
  static const std::vector<Member<VcsSource>> members{
      Field("bucket", &VcsSource::Bucket),
  };
  return members;
}

template <>
const std::vector<Member<KubernetesFeature>>& MembersOf<KubernetesFeature>() {
  static const std::vector<Member<KubernetesFeature>> members{
      Field("serviceAccount", &KubernetesFeature::ServiceAccount),
  };
  return members;
}

// "errorInfo" is a nested record and "errorMessage" is plain text; the two are independent fields,
// and neither is filled from the other here. Both state members are strings, so a state name that
// is new to this program needs no change to the table.
template <>
const std::vector<Member<RolloutInfo>>& MembersOf<RolloutInfo>() {
  static const std::vector<Member<RolloutInfo>> members{
      Field("attemptedSoftwareVersion", &RolloutInfo::AttemptedSoftwareVersion),
      Field("currentSoftwareVersion", &RolloutInfo::CurrentSoftwareVersion),
      Field("errorInfo", &RolloutInfo::ErrorInfo),
      Field("errorMessage", &RolloutInfo::ErrorMessage),
      Field("postRolloutState", &RolloutInfo::PostRolloutState),
      Field("rolloutState", &RolloutInfo::RolloutState),
  };
  return members;
}

// The field is a map, so there is a level of free names between this record and RolloutInfo:
// {"rolloutInfo": {"x": {"rolloutState": "..."}}}. The name "x" comes from the data; only
// "rolloutInfo" and the members of the inner record are table keys.
template <>
const std::vector<Member<MaintenanceInfo>>& MembersOf<MaintenanceInfo>() {
  static const std::vector<Member<MaintenanceInfo>> members{
      Field("rolloutInfo", &MaintenanceInfo::RolloutInfo),
  };
  return members;
}

// "day" is text in this record but a number in Date. The tables are kept per record type, so the
// same key can map to a different C++ type in each.
template <>
const std::vector<Member<WeeklyWindow>>& MembersOf<WeeklyWindow>() {
  static const std::vector<Member<WeeklyWindow>> members{
      Field("day", &WeeklyWindow::Day),
      Field("startTime", &WeeklyWindow::StartTime),
  };
  return members;
}

// Both "denyMaintenancePeriods" and "weeklyWindow" hold lists, although only the first key is a
// plural. The spelling is part of the JSON format, so it must not be adjusted to match the field's
// type.
template <>
const std::vector<Member<MaintenancePolicy>>& MembersOf<MaintenancePolicy>() {
  static const std::vector<Member<MaintenancePolicy>> members{
      Field("channel", &MaintenancePolicy::Channel),
      Field("denyMaintenancePeriods", &MaintenancePolicy::DenyMaintenancePeriods),
      Field("weeklyWindow", &MaintenancePolicy::WeeklyWindow),
  };
  return members;
}

// OfflineExportFeature reaches this record through a pointer, which keeps a missing manifest
// (null) apart from a manifest whose location is empty.
template <>
const std::vector<Member<TransferManifest>>& MembersOf<TransferManifest>() {
  static const std::vector<Member<TransferManifest>> members{
      Field("location", &TransferManifest::Location),
  };
  return members;
}

// The six counts are listed with Int64Text, while Date lists its int64_t members with Field. Both
// helpers accept an int64_t member, so the compiler does not catch a mix-up: the helper chosen
// here, not the type in records.h, tells the two kinds of number apart. A new count should follow
// its neighbours.
template <>
const std::vector<Member<TransferResults>>& MembersOf<TransferResults>() {
  // The sort compares whole keys, so counts, dates and texts are mixed: "copyFinishDate" falls
  // between "bytesFoundCount" and "directoriesFoundCount". The two times are strings, whereas the
  // finish date is a nested Date.
  static const std::vector<Member<TransferResults>> members{
      Field("applianceFilesInfoUri", &TransferResults::ApplianceFilesInfoUri),
      Field("bucketProjectId", &TransferResults::BucketProjectId),
      Int64Text("bytesCopiedCount", &TransferResults::BytesCopiedCount),
      Int64Text("bytesCopyFailedCount", &TransferResults::BytesCopyFailedCount),
      Int64Text("bytesFoundCount", &TransferResults::BytesFoundCount),
      Field("copyFinishDate", &TransferResults::CopyFinishDate),
      Int64Text("directoriesFoundCount", &TransferResults::DirectoriesFoundCount),
      Field("endTime", &TransferResults::EndTime),
      Field("errorLog", &TransferResults::ErrorLog),
      Int64Text("objectsCopiedCount", &TransferResults::ObjectsCopiedCount),
      Int64Text("objectsFoundCount", &TransferResults::ObjectsFoundCount),
      Field("startTime", &TransferResults::StartTime),
  };
  return members;
}

// "source" is a list of VcsSource records in spite of its singular key, and "transferManifest" is
// a single optional record.
template <>
const std::vector<Member<OfflineExportFeature>>& MembersOf<OfflineExportFeature>() {
  static const std::vector<Member<OfflineExportFeature>> members{
      Field("source", &OfflineExportFeature::Source),
      Field("stsAccount", &OfflineExportFeature::StsAccount),
      Field("transferManifest", &OfflineExportFeature::TransferManifest),
      Field("workloadAccount", &OfflineExportFeature::WorkloadAccount),
  };
  return members;
}

// The two byte counts need Int64Text like those of TransferResults. "state" and
// "lastNonCancelledState" are separate strings: setting one does not update the other, so code
// that changes the state has to decide about both.
template <>
const std::vector<Member<OfflineImportFeature>>& MembersOf<OfflineImportFeature>() {
  static const std::vector<Member<OfflineImportFeature>> members{
      Int64Text("allocatedBytesCount", &OfflineImportFeature::AllocatedBytesCount),
      Field("destination", &OfflineImportFeature::Destination),
      Field("lastNonCancelledState", &OfflineImportFeature::LastNonCancelledState),
      Int64Text("preparedBytesCount", &OfflineImportFeature::PreparedBytesCount),
      Field("state", &OfflineImportFeature::State),
      Field("stsAccount", &OfflineImportFeature::StsAccount),
      Field("transferResults", &OfflineImportFeature::TransferResults),
      Field("workloadAccount", &OfflineImportFeature::WorkloadAccount),
  };
  return members;
}

// "transferResults" is a list in this record but a single optional object in OfflineImportFeature.
// The key is the same in both tables; the difference comes only from the member types, so code
// moved from one feature to the other has to be adapted.
template <>
const std::vector<Member<OnlineImportFeature>>& MembersOf<OnlineImportFeature>() {
  static const std::vector<Member<OnlineImportFeature>> members{
      Field("destination", &OnlineImportFeature::Destination),
      Field("jobName", &OnlineImportFeature::JobName),
      Field("transferResults", &OnlineImportFeature::TransferResults),
  };
  return members;
}

// The four members are independent entries and nothing here restricts a Value to one of them: a
// record with both BoolValue and StringValue set offers both for writing. A caller who wants a
// single kind has to leave the others at their defaults. "int64Value" uses Int64Text, while
// "doubleValue" goes through Field.
template <>
const std::vector<Member<Value>>& MembersOf<Value>() {
  static const std::vector<Member<Value>> members{
      Field("boolValue", &Value::BoolValue),
      Field("doubleValue", &Value::DoubleValue),
      Int64Text("int64Value", &Value::Int64Value),
      Field("stringValue", &Value::StringValue),
  };
  return members;
}

// The name is plain text and the value a nested object, so a text parameter has two levels:
// {"name": "n", "value": {"stringValue": "s"}}.
template <>
const std::vector<Member<Parameter>>& MembersOf<Parameter>() {
  static const std::vector<Member<Parameter>> members{
      Field("name", &Parameter::Name),
      Field("value", &Parameter::Value),
  };
  return members;
}

// "addressLines" and "recipients" are lists of strings whose vectors keep their order. "revision"
// is an int64_t listed with Field, like the parts of a Date and unlike the counts of
// TransferResults.
template <>
const std::vector<Member<PostalAddress>>& MembersOf<PostalAddress>() {
  static const std::vector<Member<PostalAddress>> members{
      Field("addressLines", &PostalAddress::AddressLines),
      Field("administrativeArea", &PostalAddress::AdministrativeArea),
      Field("languageCode", &PostalAddress::LanguageCode),
      Field("locality", &PostalAddress::Locality),
      Field("organization", &PostalAddress::Organization),
      Field("postalCode", &PostalAddress::PostalCode),
      Field("recipients", &PostalAddress::Recipients),
      Field("regionCode", &PostalAddress::RegionCode),
      Field("revision", &PostalAddress::Revision),
      Field("sortingCode", &PostalAddress::SortingCode),
      Field("sublocality", &PostalAddress::Sublocality),
  };
  return members;
}

// "shippingLabelEmail" takes several addresses in a list although its key is singular.
// "pickupDate" is a nested Date, while "pickupTimeslot" is plain text, so the day and the slot are
// set separately.
template <>
const std::vector<Member<PickupInfo>>& MembersOf<PickupInfo>() {
  static const std::vector<Member<PickupInfo>> members{
      Field("address", &PickupInfo::Address),
      Field("contactName", &PickupInfo::ContactName),
      Field("phone", &PickupInfo::Phone),
      Field("pickupDate", &PickupInfo::PickupDate),
      Field("pickupInstructions", &PickupInfo::PickupInstructions),
      Field("pickupShipmentType", &PickupInfo::PickupShipmentType),
      Field("pickupTimeslot", &PickupInfo::PickupTimeslot),
      Field("shippingLabelEmail", &PickupInfo::ShippingLabelEmail),
  };
  return members;
}

// The outbound and return tracking members have parallel names, so a pointer copied from the wrong
// half would still compile, as both are strings. Check each key against its field when editing.
// "deliverAfterTime" is the only nested record in this table.
template <>
const std::vector<Member<ShipmentInfo>>& MembersOf<ShipmentInfo>() {
  static const std::vector<Member<ShipmentInfo>> members{
      Field("deliverAfterTime", &ShipmentInfo::DeliverAfterTime),
      Field("deliverySealNumber", &ShipmentInfo::DeliverySealNumber),
      Field("deliveryTrackingCarrier", &ShipmentInfo::DeliveryTrackingCarrier),
      Field("deliveryTrackingId", &ShipmentInfo::DeliveryTrackingId),
      Field("deliveryTrackingUri", &ShipmentInfo::DeliveryTrackingUri),
      Field("returnLabelUri", &ShipmentInfo::ReturnLabelUri),
      Field("returnTrackingCarrier", &ShipmentInfo::ReturnTrackingCarrier),
      Field("returnTrackingId", &ShipmentInfo::ReturnTrackingId),
      Field("returnTrackingUri", &ShipmentInfo::ReturnTrackingUri),
  };
  return members;
}

// The strings among these members share one C++ type, so the compiler cannot notice a key paired
// with the wrong field, such as "termEndTime" with EndTime. "parameters" and
// "nextUpdateParameters" are separate lists of the same Parameter record.
template <>
const std::vector<Member<Subscription>>& MembersOf<Subscription>() {
  static const std::vector<Member<Subscription>> members{
      Field("creationTime", &Subscription::CreationTime),
      Field("definition", &Subscription::Definition),
      Field("definitionDisplay", &Subscription::DefinitionDisplay),
      Field("display", &Subscription::Display),
      Field("endTime", &Subscription::EndTime),
      Field("errorStateInfo", &Subscription::ErrorStateInfo),
      Field("etag", &Subscription::Etag),
      Field("externalId", &Subscription::ExternalId),
      Field("name", &Subscription::Name),
      Field("nextTermDuration", &Subscription::NextTermDuration),
      Field("nextUpdateParameters", &Subscription::NextUpdateParameters),
      Field("nextUpdateTime", &Subscription::NextUpdateTime),
      Field("owningResource", &Subscription::OwningResource),
      Field("parameters", &Subscription::Parameters),
      Field("startTime", &Subscription::StartTime),
      Field("state", &Subscription::State),
      Field("termDefinitionDisplay", &Subscription::TermDefinitionDisplay),
      Field("termDefinitionId", &Subscription::TermDefinitionId),
      Field("termEndBehavior", &Subscription::TermEndBehavior),
      Field("termEndTime", &Subscription::TermEndTime),
      Field("termStartTime", &Subscription::TermStartTime),
      Field("trialDuration", &Subscription::TrialDuration),
      Field("trialPeriodEndTime", &Subscription::TrialPeriodEndTime),
  };
  return members;
}

// "subscriptionTerm" stands before "subscriptions" because the sort goes by byte value, where "T"
// (0x54) precedes "s" (0x73). A sort that ignores case would swap them.
template <>
const std::vector<Member<SubscriptionInfo>>& MembersOf<SubscriptionInfo>() {
  static const std::vector<Member<SubscriptionInfo>> members{
      Field("effectiveTime", &SubscriptionInfo::EffectiveTime),
      Field("subscriptionTerm", &SubscriptionInfo::SubscriptionTerm),
      Field("subscriptions", &SubscriptionInfo::Subscriptions),
      Field("updateType", &SubscriptionInfo::UpdateType),
  };
  return members;
}

// This is the root of the record tree. The longest path runs from here through "subscriptionInfo",
// "subscriptions" and "parameters" to "value". The member ServerResponse has no entry, which is
// what keeps the HTTP facts out of the JSON; adding one would expose them.
template <>
const std::vector<Member<Appliance>>& MembersOf<Appliance>() {
  // A false flag such as OnlineEnabled is an empty value, so turning it off in an update means
  // adding "OnlineEnabled" to ForceSendFields. For one map key, NullFields takes the longer form:
  // "Labels.env" writes null for the label "env".
  static const std::vector<Member<Appliance>> members{
      Field("annotations", &Appliance::Annotations),
      Field("applianceServiceAccount", &Appliance::ApplianceServiceAccount),
      Field("atSecureCustomerLocation", &Appliance::AtSecureCustomerLocation),
      Field("attestationPasscode", &Appliance::AttestationPasscode),
      Field("createTime", &Appliance::CreateTime),
      Field("customerManagedKey", &Appliance::CustomerManagedKey),
      Field("customerRevokedAccess", &Appliance::CustomerRevokedAccess),
      Field("deleteTime", &Appliance::DeleteTime),
      Field("displayName", &Appliance::DisplayName),
      Field("etag", &Appliance::Etag),
      Field("finalizationCode", &Appliance::FinalizationCode),
      Field("internetEnabled", &Appliance::InternetEnabled),
      Field("kubernetesFeature", &Appliance::KubernetesFeature),
      Field("labels", &Appliance::Labels),
      Field("lastVerified", &Appliance::LastVerified),
      Field("maintenanceInfo", &Appliance::MaintenanceInfo),
      Field("maintenancePolicy", &Appliance::MaintenancePolicy),
      Field("model", &Appliance::Model),
      Field("name", &Appliance::Name),
      Field("offlineExportFeature", &Appliance::OfflineExportFeature),
      Field("offlineImportFeature", &Appliance::OfflineImportFeature),
      Field("onlineEnabled", &Appliance::OnlineEnabled),
      Field("onlineImportFeature", &Appliance::OnlineImportFeature),
      Field("order", &Appliance::Order),
      Field("pickupInfo", &Appliance::PickupInfo),
      Field("projectSetupCompleted", &Appliance::ProjectSetupCompleted),
      Field("reconciling", &Appliance::Reconciling),
      Field("serialNumber", &Appliance::SerialNumber),
      Field("sessionId", &Appliance::SessionId),
      Field("shipmentInfo", &Appliance::ShipmentInfo),
      Field("state", &Appliance::State),
      Field("stateChangeTime", &Appliance::StateChangeTime),
      Field("subscriptionInfo", &Appliance::SubscriptionInfo),
      Field("uid", &Appliance::Uid),
      Field("updateTime", &Appliance::UpdateTime),
      Field("verificationState", &Appliance::VerificationState),
      Field("verificationStateReason", &Appliance::VerificationStateReason),
  };
  return members;
}

}  // namespace internal

// The MarshalJSON bodies stay in this source file so that records.h need not include the table
// machinery. `*this` has the static type of the record, so the compiler picks the matching
// instantiation of Marshal without virtual calls. The Result holds either the JSON text or an
// error, and callers must check which before using the text.
core::Result<std::string> Date::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> TimeZone::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> DateTime::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> TimeOfDay::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> DenyMaintenancePeriod::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> ErrorInfo::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> VcsDestination::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> VcsSource::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> KubernetesFeature::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> RolloutInfo::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> MaintenanceInfo::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> WeeklyWindow::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> MaintenancePolicy::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> TransferManifest::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> TransferResults::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> OfflineExportFeature::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> OfflineImportFeature::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> OnlineImportFeature::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> Value::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> Parameter::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> PostalAddress::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> PickupInfo::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> ShipmentInfo::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> Subscription::MarshalJSON() const { return internal::Marshal(*this); }
core::Result<std::string> SubscriptionInfo::MarshalJSON() const { return internal::Marshal(*this); }
// The method is const, so writing an appliance leaves the record and its two lists unchanged. The
// lists belong to one record each: a name in the appliance's ForceSendFields refers to the
// appliance's own fields, and a nested PickupInfo carries its own lists.
core::Result<std::string> Appliance::MarshalJSON() const { return internal::Marshal(*this); }

// records.h only declares the UnmarshalJSON template, so these explicit instantiations supply the
// code that other source files link against. A record type left out here would still compile at
// the call but fail at link time. The template's definition must be visible at this point, and the
// instantiations stay in the namespace that declares it.
template core::Error UnmarshalJSON<Date>(std::string_view, Date&);
template core::Error UnmarshalJSON<TimeZone>(std::string_view, TimeZone&);
template core::Error UnmarshalJSON<DateTime>(std::string_view, DateTime&);
template core::Error UnmarshalJSON<TimeOfDay>(std::string_view, TimeOfDay&);
template core::Error UnmarshalJSON<DenyMaintenancePeriod>(std::string_view, DenyMaintenancePeriod&);
template core::Error UnmarshalJSON<ErrorInfo>(std::string_view, ErrorInfo&);
template core::Error UnmarshalJSON<VcsDestination>(std::string_view, VcsDestination&);
template core::Error UnmarshalJSON<VcsSource>(std::string_view, VcsSource&);
template core::Error UnmarshalJSON<KubernetesFeature>(std::string_view, KubernetesFeature&);
template core::Error UnmarshalJSON<RolloutInfo>(std::string_view, RolloutInfo&);
template core::Error UnmarshalJSON<MaintenanceInfo>(std::string_view, MaintenanceInfo&);
template core::Error UnmarshalJSON<WeeklyWindow>(std::string_view, WeeklyWindow&);
template core::Error UnmarshalJSON<MaintenancePolicy>(std::string_view, MaintenancePolicy&);
template core::Error UnmarshalJSON<TransferManifest>(std::string_view, TransferManifest&);
template core::Error UnmarshalJSON<TransferResults>(std::string_view, TransferResults&);
template core::Error UnmarshalJSON<OfflineExportFeature>(std::string_view, OfflineExportFeature&);
template core::Error UnmarshalJSON<OfflineImportFeature>(std::string_view, OfflineImportFeature&);
template core::Error UnmarshalJSON<OnlineImportFeature>(std::string_view, OnlineImportFeature&);
template core::Error UnmarshalJSON<Value>(std::string_view, Value&);
template core::Error UnmarshalJSON<Parameter>(std::string_view, Parameter&);
template core::Error UnmarshalJSON<PostalAddress>(std::string_view, PostalAddress&);
template core::Error UnmarshalJSON<PickupInfo>(std::string_view, PickupInfo&);
template core::Error UnmarshalJSON<ShipmentInfo>(std::string_view, ShipmentInfo&);
template core::Error UnmarshalJSON<Subscription>(std::string_view, Subscription&);
template core::Error UnmarshalJSON<SubscriptionInfo>(std::string_view, SubscriptionInfo&);
// Reading an appliance returns a core::Error and fills the record through the reference, so the
// result has to be checked before the fields are used.
template core::Error UnmarshalJSON<Appliance>(std::string_view, Appliance&);

}  // namespace goclient_v1alpha1
