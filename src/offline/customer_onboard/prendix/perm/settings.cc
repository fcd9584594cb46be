// Appliance type texts and the settings' log form.
#include "offline/customer_onboard/prendix/perm/settings.h"

#include "core/ascii.h"

namespace perm {

std::string Appliance::String() const {
  if (text_ == kEnabled || text_ == kDisabled || text_ == kRudire) return text_;
  return "";
}

Appliance ApplianceFromWord(std::string_view word) {
  const std::string lower = core::AsciiLower(word);
  if (lower == "online") return Appliance(kEnabled);
  if (lower == "offline") return Appliance(kDisabled);
  if (lower == "edge") return Appliance(kRudire);
  return Appliance();
}

std::string Flags::LogText() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "&{";
  // One blank between every two fields, an empty one included: a field's
  // place in the record is what names it.
  const char* separator = "";
  for (const std::string& piece :
       {SessionID, ApplianceType.String(), ExistingBucketName, CreateBucketName, CreateBucketLoc, ObjectPrefix,
        ExistingKeyPath, std::string(b(CreateNewKey)), CreateKMSLoc, std::string(b(UseVMEK)),
        ExistingCustServiceAcc, TenantRVXPP4SA, ExistingCorvaneSA, ApplianceResource,
        std::string(b(ExportSession))}) {
    out += separator;
    out += piece;
    separator = " ";
  }
  return out + "}";
}

}  // namespace perm
