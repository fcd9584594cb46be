// The question flow of interactive mode.
#include "offline/customer_onboard/prendix/perm/interact.h"

#include <cctype>
#include <optional>

#include "core/format.h"
#include "offline/common/kms/kms.h"
#include "offline/common/serviceaccount/serviceaccount.h"
#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"
#include "offline/external/base/log/log.h"

namespace perm {
namespace {

constexpr char kBucketNamingGuidelines[] = "https://cloud.velmor.com/storage/docs/buckets#naming";

// A question or notice on a line of its own. The values it quotes (an order's
// key path, bucket and prefix, a listed location) are escaped as a list's items
// are, line feeds included: each stays on the question's line.
template <typename... Args>
void Say(std::string_view format, const Args&... args) {
  WriteStdout(core::SprintfEscaped(format, args...) + "\n");
}

// The first whitespace-separated word of the next line: "" for an empty line,
// none at end of input.
std::optional<std::string> ReadWord() {
  auto line = terminal::ReadLine();
  if (!line) return std::nullopt;
  size_t start = 0;
  while (start < line->size() && std::isspace(static_cast<unsigned char>((*line)[start]))) ++start;
  size_t end = start;
  while (end < line->size() && !std::isspace(static_cast<unsigned char>((*line)[end]))) ++end;
  return line->substr(start, end - start);
}

// Reads lines until one gives a word. End of input cannot give one: the run
// ends with an error naming what was awaited.
core::Error ReadRequired(std::string& field, std::string_view what) {
  while (field.empty()) {
    auto word = ReadWord();
    if (!word) return core::Errorf("no %s given: end of input", what);
    field = *word;
  }
  return core::Error();
}

core::Error InteractExistingSA(const core::Context& ctx, const Client& c, std::string& field,
                               const std::string& project, const char* question, const char* failure,
                               const char* declined, const char* accepted, const char* request) {
  Say(question);
  auto yes = promptYesNo();
  if (!yes.ok()) return core::Errorf(failure, yes.error());
  if (!*yes) {
    extlog::Info(declined);
    return core::Error();
  }
  extlog::Info(accepted);
  Say(request);
  field = ReadWord().value_or("");
  auto account = serviceaccount::ExistingAccount(ctx, field, *c.IS);
  if (!account.ok()) {
    extlog::Info("Service account not found in project",
                 {{"serviceaccount", field}, {"project", project}, {"error", account.error()}});
    return core::Errorf("service account %q not found in project %q, error: %v", field, project, account.error());
  }
  return core::Error();
}

}  // namespace

core::Result<Answers> Interact(const core::Context& ctx, const Client& c, const std::string& project,
                               const std::string& env, Flags f, const OrderReader& read_order,
                               const SettingsCheck& check_known) {
  bool key_version_to_make = false;
  Say("Did you order the appliance through the Velmor Cloud Console?");
  auto ordered = promptYesNo();
  if (!ordered.ok()) return core::Errorf("failed prompt cloud console order: %v", ordered.error());
  if (*ordered) {
    auto name = interactApplianceResource(f, project, env);
    if (!name.ok()) return core::Errorf("failed to get appliance resource name: %v", name.error());
    f.ApplianceResource = *name;
    if (core::Error err = read_order(f)) {
      extlog::Error("could not initialise values from existing resource", {{"error", err}});
      Progress("Could not fetch the information entered while ordering the appliance. \n"
               "The following details will be required to continue\n\n");
    }
  }
  if (f.SessionID.empty()) {
    Say("Please enter the session ID (The session ID is shared separately by the Tessaly team):");
    if (core::Error err = ReadRequired(f.SessionID, "session ID")) return err;
  }
  if (check_known) {
    if (core::Error err = check_known(f)) return err;
  }
  if (core::Error err = interactKey(ctx, c, f, project, key_version_to_make)) {
    return core::Errorf("error selecting key: %v", err);
  }
  if (core::Error err = interactBucket(ctx, c, f, project)) return core::Errorf("error selecting bucket: %v", err);
  if (f.ApplianceType.String().empty()) {
    if (core::Error err = interactApplianceType(f)) return core::Errorf("error selecting appliance type: %v", err);
  }
  if (f.ApplianceType == kEnabled) {
    Say("Would you like to setup your project and service accounts for using online transfer?");
    auto online = promptYesNo();
    if (!online.ok()) return core::Errorf("failed is online session: %v", online.error());
    if (!*online) f.ApplianceType = Appliance(kDisabled);
  }
  const bool rezeza = f.ApplianceType == kEnabled || f.ApplianceType == kDisabled;
  if (rezeza && f.TenantRVXPP4SA.empty()) {
    Say("Please enter the Velmor-managed Transfer Service Account shared by the Rezeza Appliance support team:");
    if (core::Error err = ReadRequired(f.TenantRVXPP4SA, "transfer service account")) return err;
  }
  if ((f.ApplianceType == kEnabled || f.ApplianceType == kRudire) && f.ExistingCustServiceAcc.empty()) {
    if (core::Error err = interactCustomerSA(ctx, c, f, project)) {
      return core::Errorf("error selecting customer service account: %v", err);
    }
  }
  if (f.ApplianceType == kRudire && f.ExistingCorvaneSA.empty()) {
    if (core::Error err = interactCorvaneSA(ctx, c, f, project)) {
      return core::Errorf("error selecting corvane registration service account: %v", err);
    }
  }
  return Answers{std::move(f), key_version_to_make};
}

core::Result<std::string> interactApplianceResource(Flags&, const std::string& project, const std::string& env) {
  Say("Enter the Appliance ID specified while ordering the appliance (This is also present in the email shared by "
      "the Tessaly Team):");
  std::string id;
  if (core::Error err = ReadRequired(id, "appliance ID")) return err;
  Say("Please select the delivery location selected while ordering the appliance");
  auto code = promptLocations();
  if (!code.ok()) return core::Errorf("failed to get locations: %v", code.error());
  return core::Sprintf("projects/%s/locations/%s/appliances/%s", project, regionmapping::Region(*code, env), id);
}

core::Error interactKey(const core::Context& ctx, const Client& c, Flags& f, const std::string& project,
                        bool& key_version_to_make) {
  if (f.UseVMEK || !f.ExistingKeyPath.empty()) {
    core::Result<bool> keep = false;
    if (f.UseVMEK) {
      Say("You selected to use a Velmor Managed Encryption Key during ordering. Do you wish to continue with this "
          "selection?");
      keep = promptYesNo();
      if (!keep.ok()) return core::Errorf("failed continue with selected VMEK: %v", keep.error());
    } else {
      Say("You selected to use the following key during ordering: %v. Do you wish to continue with "
          "this selection?",
          f.ExistingKeyPath);
      keep = promptYesNo();
      if (!keep.ok()) return core::Errorf("failed continue with selected CMEK: %v", keep.error());
    }
    if (*keep) return core::Error();
  }
  f.UseVMEK = false;
  f.ExistingKeyPath.clear();

  Say("Is this an export session?");
  auto export_session = promptYesNo();
  if (!export_session.ok()) return core::Errorf("failed export session prompt: %v", export_session.error());
  f.ExportSession = *export_session;
  if (!f.ExportSession) {
    Say("Please select the encryption key type");
    auto type = promptKeyType();
    if (!type.ok()) return core::Errorf("failed prompt for key type: %v", type.error());
    if (*type == vmek) {
      extlog::Info("Selected to use VMEK.");
      f.UseVMEK = true;
      return core::Error();
    }
  }
  Say("Would you like to use an existing Velmor Cloud KMS key?");
  auto existing = promptYesNo();
  if (!existing.ok()) return core::Errorf("failed existing CMEK prompt: %v", existing.error());
  if (*existing) {
    if (core::Error err = interactExistingKey(ctx, c, f, project, key_version_to_make)) {
      return core::Errorf("failed to select existing CMEK: %v", err);
    }
    return core::Error();
  }
  extlog::Info("Selected to create new KMS key.");
  Say("Please wait. Fetching the list of available KMS locations, this can take a few seconds..");
  auto locations = listKMSLocations();
  if (!locations.ok()) return core::Errorf("listing kms locations: %v", locations.error());
  auto location = promptKMSLocations(*locations);
  if (!location.ok()) return core::Errorf("failed prompt (Locations): %v", location.error());
  f.CreateKMSLoc = *location;
  f.CreateNewKey = true;
  return core::Error();
}

core::Error interactExistingKey(const core::Context& ctx, const Client& c, Flags& f, const std::string& project,
                                bool& key_version_to_make) {
  extlog::Info("Selected to use existing KMS key.");
  Say("Please wait. Fetching the list of available KMS locations, this can take a few seconds..");
  auto locations = listKMSLocations();
  if (!locations.ok()) return core::Errorf("listing kms locations: %v", locations.error());
  std::vector<std::string> rings;
  while (rings.empty()) {
    auto location = promptKMSLocations(*locations);
    if (!location.ok()) return core::Errorf("failed prompt (Locations): %v", location.error());
    extlog::Info("Selected loc", {{"location", *location}});
    auto found = kms::ListRingsWithDecryptKeys(ctx, *c.KMS, core::Sprintf("projects/%s/locations/%s", project, *location));
    if (!found.ok()) return core::Errorf("failed fetching existing keys: %v", found.error());
    for (const auto& ring : *found) rings.push_back(ring.name());
    if (rings.empty()) {
      extlog::Info("Suitable key not found at location", {{"location", *location}});
      Say("%s: %s", "No suitable keys are available at loc", *location);
    }
  }
  auto ring = promptRings(ctx, c, rings);
  if (!ring.ok()) return core::Errorf("failed prompt (KMS Rings): %v", ring.error());
  auto key = promptKeys(ctx, c, *ring);
  if (!key.ok()) return core::Errorf("failed prompt (KMS Keys): %v", key.error());
  auto version = promptKeyVersions(ctx, c, *key);
  if (!version.ok()) return core::Errorf("failed prompt (KMS key versions): %v", version.error());
  // A key without an enabled version gets one in the resource step, after
  // every check: the questions write nothing.
  key_version_to_make = version->empty();
  if (key_version_to_make) {
    extlog::Info("Selected key has no enabled version: one is made in the setup", {{"keyPath", *key}});
    f.ExistingKeyPath = *key;
    return core::Error();
  }
  f.ExistingKeyPath = core::Sprintf("%s/cryptoKeyVersions/%s", *key, *version);
  return core::Error();
}

core::Error interactBucket(const core::Context& ctx, const Client& c, Flags& f, const std::string& project) {
  if (!f.ExistingBucketName.empty()) {
    Say("You selected to use the following storage bucket and object prefix during ordering: %v, %q. "
        "Do you wish to continue with this selection?",
        f.ExistingBucketName, f.ObjectPrefix);
    auto keep = promptYesNo();
    if (!keep.ok()) return core::Errorf("failed continue with selected bucket: %v", keep.error());
    if (*keep) return core::Error();
  }
  f.ExistingBucketName.clear();
  f.ObjectPrefix.clear();

  bool existing = true;
  if (!f.ExportSession) {
    Say("Would you like to use an existing storage bucket where your data will arrive?");
    auto answer = promptYesNo();
    if (!answer.ok()) return core::Errorf("failed existing bucket prompt: %v", answer.error());
    existing = *answer;
  }
  if (!existing) {
    extlog::Info("Selected to create new bucket.");
    Say("Name your bucket. Pick a globally unique, permanent name. Naming guidelines: %s", kBucketNamingGuidelines);
    if (core::Error err = ReadRequired(f.CreateBucketName, "bucket name")) return err;
    auto location = promptBucketLocations();
    if (!location.ok()) return core::Errorf("failed prompt (Locations): %v", location.error());
    f.CreateBucketLoc = *location;
  } else {
    extlog::Info(f.ExportSession ? "Will proceed with existing customer bucket where data will be exported"
                                 : "Selected to use existing buckets.");
    auto bucket = promptBuckets(ctx, c, project);
    if (!bucket.ok()) return core::Errorf("failed prompt (Bucket): %v", bucket.error());
    f.ExistingBucketName = *bucket;
  }
  if (!f.ExportSession) {
    Say("[Optional] Enter an object prefix or press enter to skip:");
    f.ObjectPrefix = ReadWord().value_or("");
  }
  return core::Error();
}

core::Error interactApplianceType(Flags& f) {
  if (f.ExportSession) {
    f.ApplianceType = Appliance(kDisabled);
    return core::Error();
  }
  Say("Please select the type of Appliance you ordered");
  auto family = promptApplianceType();
  if (!family.ok()) return core::Errorf("failed selecting appliance type: %v", family.error());
  extlog::Info("Selected Appliance Type", {{"applianceType", *family}});
  if (*family == "Rudire Appliance") {
    f.ApplianceType = Appliance(kRudire);
    return core::Error();
  }
  Say("Did you order an appliance which has enabled connectivity?");
  auto online = promptYesNo();
  if (!online.ok()) return core::Errorf("failed is online enabled: %v", online.error());
  if (*online) {
    f.ApplianceType = Appliance(kEnabled);
    extlog::Info("Selected that appliance is online-enabled.");
  } else {
    f.ApplianceType = Appliance(kDisabled);
    extlog::Info("Selected that appliance is not online-enabled.");
  }
  return core::Error();
}

core::Error interactCustomerSA(const core::Context& ctx, const Client& c, Flags& f, const std::string& project) {
  return InteractExistingSA(ctx, c, f.ExistingCustServiceAcc, project,
                            "Would you like to use an existing service account for online transfer?",
                            "failed existing customer SA prompt: %v",
                            "Selected not to use existing customer service account.",
                            "Selected to use existing customer service account.",
                            "Please enter the email of the existing service account which you would like to use for "
                            "online transfer:");
}

core::Error interactCorvaneSA(const core::Context& ctx, const Client& c, Flags& f, const std::string& project) {
  return InteractExistingSA(ctx, c, f.ExistingCorvaneSA, project,
                            "Would you like to use an existing service account for Corvane cluster registration?",
                            "failed existing Corvane registration SA prompt: %v",
                            "Selected not to use existing service account for corvane registration.",
                            "Selected to use existing service account for corvane registration.",
                            "Please enter the email of the existing service account which you would like to use for "
                            "Corvane cluster registration:");
}

}  // namespace perm
