// The JSON records of the appliance ordering API (v1alpha1): the REST form of
// the appliance resource and of everything nested in it. Each record writes
// itself with `MarshalJSON` (steered by ForceSendFields and NullFields) and is
// read with `UnmarshalJSON` of json_records.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace goclient_v1alpha1 {

// An HTTP header: canonical name to values, in arrival order.
using Header = std::map<std::string, std::vector<std::string>>;

// The HTTP facts of the answer that produced a record.
struct ServerResponse {
  // Zero is not an HTTP status, so a record that was built by hand or read from plain JSON is
  // recognizable by it.
  int HTTPStatusCode = 0;
  // The map compares names byte by byte, so a lookup must use the canonical spelling:
  // "Content-Type" finds the entry and "content-type" does not. The type is qualified because the
  // member has the same name as the alias.
  goclient_v1alpha1::Header Header;
};

// Members every record carries besides its JSON fields. Field names here are
// the JSON keys with the first letter in upper case ("sessionId" is SessionId).
struct RecordLists {
  // Fields to write even when empty.
  std::vector<std::string> ForceSendFields;
  // Fields to write as null; "Field.key" names one key of a map field.
  std::vector<std::string> NullFields;
};

// The RecordLists base comes first in aggregate initialization, so Date{2024, 5, 1} does not set
// the three numbers; assign the fields by name. There is no flag for a missing part: a month left
// out of the JSON stays 0, just like one sent as 0.
struct Date : RecordLists {
  // As a static member it can be read as R::kTypeName in template code without an object, and
  // C++17 needs no separate definition for it.
  static constexpr std::string_view kTypeName = "Date";
  int64_t Day = 0;
  int64_t Month = 0;
  int64_t Year = 0;
  core::Result<std::string> MarshalJSON() const;
};

struct TimeZone : RecordLists {
  static constexpr std::string_view kTypeName = "TimeZone";
  std::string Id;
  std::string Version;
  core::Result<std::string> MarshalJSON() const;
};

// The pointer member makes this record movable but not copyable. The same holds for the other
// records with a unique_ptr field, while Date, TimeOfDay and others without one can be copied
// freely.
struct DateTime : RecordLists {
  static constexpr std::string_view kTypeName = "DateTime";
  int64_t Day = 0;
  int64_t Hours = 0;
  int64_t Minutes = 0;
  int64_t Month = 0;
  int64_t Nanos = 0;
  int64_t Seconds = 0;
  // Owned by this record, and null when no zone is given, so test it before use. The type is
  // written with its namespace because the member hides the type's name inside the struct; the
  // same form recurs wherever a field is named after its record.
  std::unique_ptr<goclient_v1alpha1::TimeZone> TimeZone;
  // Kept as text next to TimeZone. The record can hold both at once, so a caller that means only
  // one has to leave the other unset.
  std::string UtcOffset;
  int64_t Year = 0;
  core::Result<std::string> MarshalJSON() const;
};

struct TimeOfDay : RecordLists {
  static constexpr std::string_view kTypeName = "TimeOfDay";
  int64_t Hours = 0;
  int64_t Minutes = 0;
  int64_t Nanos = 0;
  int64_t Seconds = 0;
  core::Result<std::string> MarshalJSON() const;
};

struct DenyMaintenancePeriod : RecordLists {
  static constexpr std::string_view kTypeName = "DenyMaintenancePeriod";
  // The three pointers are independent: a period can carry a start date and a null end date, so
  // check them one at a time.
  std::unique_ptr<Date> EndDate;
  std::unique_ptr<Date> StartDate;
  std::unique_ptr<TimeOfDay> Time;
  core::Result<std::string> MarshalJSON() const;
};

struct ErrorInfo : RecordLists {
  static constexpr std::string_view kTypeName = "ErrorInfo";
  std::string Domain;
  // std::map orders entries by key, so iteration does not follow the order in which they appeared
  // in the JSON.
  std::map<std::string, std::string> Metadata;
  std::string Reason;
  core::Result<std::string> MarshalJSON() const;
};

struct VcsDestination : RecordLists {
  static constexpr std::string_view kTypeName = "VcsDestination";
  std::string OutputBucket;
  std::string OutputPath;
  core::Result<std::string> MarshalJSON() const;
};

struct VcsSource : RecordLists {
  static constexpr std::string_view kTypeName = "VcsSource";
  std::string Bucket;
  core::Result<std::string> MarshalJSON() const;
};

struct KubernetesFeature : RecordLists {
  static constexpr std::string_view kTypeName = "KubernetesFeature";
  std::string ServiceAccount;
  core::Result<std::string> MarshalJSON() const;
};

struct RolloutInfo : RecordLists {
  static constexpr std::string_view kTypeName = "RolloutInfo";
  std::string AttemptedSoftwareVersion;
  std::string CurrentSoftwareVersion;
  std::unique_ptr<goclient_v1alpha1::ErrorInfo> ErrorInfo;
  std::string ErrorMessage;
  std::string PostRolloutState;
  std::string RolloutState;
  core::Result<std::string> MarshalJSON() const;
};

struct MaintenanceInfo : RecordLists {
  static constexpr std::string_view kTypeName = "MaintenanceInfo";
  // The values are stored directly and not behind pointers, but RolloutInfo owns an ErrorInfo
  // pointer, so the entries are move-only and the whole map cannot be copied. `RolloutInfo["x"]`
  // creates an empty entry when "x" is absent; use find for a plain lookup.
  std::map<std::string, goclient_v1alpha1::RolloutInfo> RolloutInfo;
  core::Result<std::string> MarshalJSON() const;
};

struct WeeklyWindow : RecordLists {
  static constexpr std::string_view kTypeName = "WeeklyWindow";
  // Text, unlike the numeric Day of Date, so the two cannot be assigned to each other.
  std::string Day;
  std::unique_ptr<TimeOfDay> StartTime;
  core::Result<std::string> MarshalJSON() const;
};

struct MaintenancePolicy : RecordLists {
  static constexpr std::string_view kTypeName = "MaintenancePolicy";
  std::string Channel;
  // DenyMaintenancePeriod is move-only, so elements are added with std::move or built in place,
  // and a braced list of periods does not compile.
  std::vector<DenyMaintenancePeriod> DenyMaintenancePeriods;
  std::vector<goclient_v1alpha1::WeeklyWindow> WeeklyWindow;
  core::Result<std::string> MarshalJSON() const;
};

struct TransferManifest : RecordLists {
  static constexpr std::string_view kTypeName = "TransferManifest";
  std::string Location;
  core::Result<std::string> MarshalJSON() const;
};

struct TransferResults : RecordLists {
  static constexpr std::string_view kTypeName = "TransferResults";
  std::string ApplianceFilesInfoUri;
  std::string BucketProjectId;
  // A signed 64-bit integer holds up to 9223372036854775807. The zero default does not tell a
  // reported count of 0 from a count that was absent.
  int64_t BytesCopiedCount = 0;
  int64_t BytesCopyFailedCount = 0;
  int64_t BytesFoundCount = 0;
  std::unique_ptr<Date> CopyFinishDate;
  int64_t DirectoriesFoundCount = 0;
  // Times in this record are unparsed text, so comparing or subtracting them needs a parse first;
  // CopyFinishDate is already split into numbers.
  std::string EndTime;
  std::string ErrorLog;
  int64_t ObjectsCopiedCount = 0;
  int64_t ObjectsFoundCount = 0;
  std::string StartTime;
  core::Result<std::string> MarshalJSON() const;
};

struct OfflineExportFeature : RecordLists {
  static constexpr std::string_view kTypeName = "OfflineExportFeature";
  // An empty vector is the unset state; there is no separate null for a list field.
  std::vector<VcsSource> Source;
  std::string StsAccount;
  std::unique_ptr<goclient_v1alpha1::TransferManifest> TransferManifest;
  std::string WorkloadAccount;
  core::Result<std::string> MarshalJSON() const;
};

struct OfflineImportFeature : RecordLists {
  static constexpr std::string_view kTypeName = "OfflineImportFeature";
  int64_t AllocatedBytesCount = 0;
  std::unique_ptr<VcsDestination> Destination;
  std::string LastNonCancelledState;
  int64_t PreparedBytesCount = 0;
  std::string State;
  std::string StsAccount;
  // One optional result, null until present. OnlineImportFeature stores the same type in a vector,
  // where absence shows as an empty list.
  std::unique_ptr<goclient_v1alpha1::TransferResults> TransferResults;
  std::string WorkloadAccount;
  core::Result<std::string> MarshalJSON() const;
};

struct OnlineImportFeature : RecordLists {
  static constexpr std::string_view kTypeName = "OnlineImportFeature";
  std::unique_ptr<VcsDestination> Destination;
  std::string JobName;
  std::vector<goclient_v1alpha1::TransferResults> TransferResults;
  core::Result<std::string> MarshalJSON() const;
};

// Four parallel fields and not a union, so nothing in the type records which kind was set. Value
// with BoolValue false, Int64Value 0 and an empty StringValue looks like a fresh record.
struct Value : RecordLists {
  static constexpr std::string_view kTypeName = "Value";
  bool BoolValue = false;
  // A JSON number, or one of the texts "NaN", "Infinity", "-Infinity".
  double DoubleValue = 0;
  int64_t Int64Value = 0;
  std::string StringValue;
  core::Result<std::string> MarshalJSON() const;
};

struct Parameter : RecordLists {
  static constexpr std::string_view kTypeName = "Parameter";
  std::string Name;
  // Null means the parameter has no value at all, which differs from a present Value whose fields
  // hold their defaults. Test the pointer before reading through it.
  std::unique_ptr<goclient_v1alpha1::Value> Value;
  core::Result<std::string> MarshalJSON() const;
};

struct PostalAddress : RecordLists {
  static constexpr std::string_view kTypeName = "PostalAddress";
  std::vector<std::string> AddressLines;
  std::string AdministrativeArea;
  std::string LanguageCode;
  std::string Locality;
  std::string Organization;
  std::string PostalCode;
  std::vector<std::string> Recipients;
  std::string RegionCode;
  // An ordinary number field whose default is 0, the same as a revision of 0 received in the JSON.
  int64_t Revision = 0;
  std::string SortingCode;
  std::string Sublocality;
  core::Result<std::string> MarshalJSON() const;
};

struct PickupInfo : RecordLists {
  static constexpr std::string_view kTypeName = "PickupInfo";
  std::unique_ptr<PostalAddress> Address;
  std::string ContactName;
  std::string Phone;
  std::unique_ptr<Date> PickupDate;
  std::string PickupInstructions;
  std::string PickupShipmentType;
  std::string PickupTimeslot;
  std::vector<std::string> ShippingLabelEmail;
  core::Result<std::string> MarshalJSON() const;
};

struct ShipmentInfo : RecordLists {
  static constexpr std::string_view kTypeName = "ShipmentInfo";
  // A structured DateTime owned by this record, unlike the string times in Subscription and
  // Appliance, so the two forms cannot be compared directly.
  std::unique_ptr<DateTime> DeliverAfterTime;
  std::string DeliverySealNumber;
  std::string DeliveryTrackingCarrier;
  std::string DeliveryTrackingId;
  std::string DeliveryTrackingUri;
  std::string ReturnLabelUri;
  std::string ReturnTrackingCarrier;
  std::string ReturnTrackingId;
  std::string ReturnTrackingUri;
  core::Result<std::string> MarshalJSON() const;
};

struct Subscription : RecordLists {
  static constexpr std::string_view kTypeName = "Subscription";
  std::string CreationTime;
  std::string Definition;
  std::string DefinitionDisplay;
  std::string Display;
  std::string EndTime;
  std::string ErrorStateInfo;
  std::string Etag;
  std::string ExternalId;
  std::string Name;
  std::string NextTermDuration;
  // A list of its own, separate from Parameters: changing one leaves the other as it was.
  // Parameter owns a pointer, so entries are moved in and a Subscription cannot be copied.
  std::vector<Parameter> NextUpdateParameters;
  std::string NextUpdateTime;
  std::string OwningResource;
  std::vector<Parameter> Parameters;
  std::string StartTime;
  std::string State;
  std::string TermDefinitionDisplay;
  std::string TermDefinitionId;
  std::string TermEndBehavior;
  std::string TermEndTime;
  std::string TermStartTime;
  std::string TrialDuration;
  std::string TrialPeriodEndTime;
  core::Result<std::string> MarshalJSON() const;
};

struct SubscriptionInfo : RecordLists {
  static constexpr std::string_view kTypeName = "SubscriptionInfo";
  std::string EffectiveTime;
  std::string SubscriptionTerm;
  // Subscriptions are held by value, so growing the vector can move them and invalidate references
  // to its elements.
  std::vector<Subscription> Subscriptions;
  std::string UpdateType;
  core::Result<std::string> MarshalJSON() const;
};

// The appliance resource. `ServerResponse` is filled by the get call and is
// never read from or written to JSON.
struct Appliance : RecordLists {
  static constexpr std::string_view kTypeName = "Appliance";
  std::map<std::string, std::string> Annotations;
  std::string ApplianceServiceAccount;
  // Flags start as false, and false also stands for a flag that the JSON left out; the field alone
  // cannot show which was the case.
  bool AtSecureCustomerLocation = false;
  std::string AttestationPasscode;
  std::string CreateTime;
  std::string CustomerManagedKey;
  bool CustomerRevokedAccess = false;
  std::string DeleteTime;
  std::string DisplayName;
  std::string Etag;
  std::string FinalizationCode;
  bool InternetEnabled = false;
  std::unique_ptr<goclient_v1alpha1::KubernetesFeature> KubernetesFeature;
  std::map<std::string, std::string> Labels;
  // The time is split into parts here, while CreateTime and UpdateTime in the same record are
  // strings.
  std::unique_ptr<DateTime> LastVerified;
  std::unique_ptr<goclient_v1alpha1::MaintenanceInfo> MaintenanceInfo;
  std::unique_ptr<goclient_v1alpha1::MaintenancePolicy> MaintenancePolicy;
  std::string Model;
  std::string Name;
  std::unique_ptr<goclient_v1alpha1::OfflineExportFeature> OfflineExportFeature;
  std::unique_ptr<goclient_v1alpha1::OfflineImportFeature> OfflineImportFeature;
  bool OnlineEnabled = false;
  std::unique_ptr<goclient_v1alpha1::OnlineImportFeature> OnlineImportFeature;
  std::string Order;
  std::unique_ptr<goclient_v1alpha1::PickupInfo> PickupInfo;
  bool ProjectSetupCompleted = false;
  bool Reconciling = false;
  std::string SerialNumber;
  std::string SessionId;
  std::unique_ptr<goclient_v1alpha1::ShipmentInfo> ShipmentInfo;
  std::string State;
  std::string StateChangeTime;
  std::unique_ptr<goclient_v1alpha1::SubscriptionInfo> SubscriptionInfo;
  std::string Uid;
  std::string UpdateTime;
  std::string VerificationState;
  std::string VerificationStateReason;
  // Held by value, so it exists in each Appliance, with status 0 and no headers until it is
  // filled. Moving the appliance moves these facts along with it.
  goclient_v1alpha1::ServerResponse ServerResponse;
  core::Result<std::string> MarshalJSON() const;
};

// Reads JSON text into `record` by the reading rules: a member sets the field
// whose key equals its name, else one whose key differs only in letter case;
// unknown members are skipped; null leaves a field unset. Defined for the 26
// records above.
template <typename R>
core::Error UnmarshalJSON(std::string_view text, R& record);

}  // namespace goclient_v1alpha1
