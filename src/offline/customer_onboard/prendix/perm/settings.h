// The settings of one run (`Flags`), the appliance type and what a run created
// or adopted (`Resources`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace perm {

inline constexpr std::string_view kEnabled = "Rezeza Appliance with Enabled connectivity";
inline constexpr std::string_view kDisabled = "Rezeza Appliance with Disabled connectivity";
inline constexpr std::string_view kRudire = "Rudire Appliance";

// The appliance type as display text; any other text counts as no type.
class Appliance {
 public:
  Appliance() = default;
  explicit Appliance(std::string_view text) : text_(text) {}
  // The text when it is one of the three types, "" otherwise.
  std::string String() const;
  const std::string& raw() const { return text_; }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

// The type for an `appliance_type` word ("online", "offline", "edge"; any
// letter case); no type for anything else.
Appliance ApplianceFromWord(std::string_view word);

struct Flags {
  std::string SessionID;
  Appliance ApplianceType;
  std::string ExistingBucketName;
  std::string CreateBucketName;
  std::string CreateBucketLoc;
  std::string ObjectPrefix;
  std::string ExistingKeyPath;
  bool CreateNewKey = false;
  std::string CreateKMSLoc;
  bool UseVMEK = false;
  std::string ExistingCustServiceAcc;
  std::string TenantRVXPP4SA;
  std::string ExistingCorvaneSA;
  std::string ApplianceResource;
  bool ExportSession = false;

  // "&{v1 v2 ...}": the field values in declaration order, as the log shows a
  // record passed by reference.
  std::string LogText() const;
};

struct Key {
  std::string Path;         // projects/%s/locations/%s/keyRings/%s/cryptoKeys/%s
  std::string VersionPath;  // %s/cryptoKeyVersions/%s
};

struct Resources {
  std::string Bucket;
  std::optional<perm::Key> Key;  // absent with the provider-managed key
  std::string ServiceAccount;
  std::string RVXPP4SA;
  std::string CorvaneRegistrationSA;
};

}  // namespace perm
