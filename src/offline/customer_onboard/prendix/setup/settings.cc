// Filling and checking the settings in non-interactive mode.
#include "offline/customer_onboard/prendix/setup/settings.h"

#include <algorithm>

#include "cloud/rest_client.h"
#include "core/format.h"
#include "core/utf8.h"
#include "offline/common/serviceaccount/serviceaccount.h"
#include "offline/customer_onboard/prendix/perm/bucket_name.h"
#include "offline/customer_onboard/prendix/perm/grants.h"
#include "offline/customer_onboard/prendix/setup/project_id.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"
#include "re2/re2.h"

namespace prendix {

// Fills one perm::Flags record from the command line and the appliance order, and refuses settings
// that break a rule. In non-interactive mode FlagsFromCommandLine starts the record,
// InitNonInteractiveMode lets the order reader write into it and then lays the overriding flags on
// top, and CheckFlags judges the merged result. CheckSettingsSoFar and CheckRunSettings look at
// the record alone, so they serve the dialogue's settings as well. A check reports the first
// broken rule it meets, and an empty core::Error means that it passed.
perm::Flags FlagsFromCommandLine(const ToolFlags& tool) {
  perm::Flags f;
  f.ApplianceResource = tool.appliance_name;
  f.ApplianceType = perm::ApplianceFromWord(tool.appliance_type);
  f.SessionID = tool.session_id;
  f.ExistingCustServiceAcc = tool.existing_customer_sa;
  f.TenantRVXPP4SA = tool.tenant_rvxp_p4sa;
  f.ExistingCorvaneSA = tool.existing_corvane_sa;
  f.ExportSession = tool.export_session;
  return f;
}

// Looks at the flags alone, before anything from the order is mixed in; afterwards a bucket from
// the order and one from a flag could not be told from two flags.
core::Error CheckOneChoiceEach(const ToolFlags& tool) {
  if (!tool.existing_bucket_name.empty() && !tool.create_bucket_name.empty()) {
    return core::New("only one of the existing_bucket_name or create_bucket_name fields should be provided");
  }
  // Counts the key choices given: a key path together with use_vmek makes 1 + 0 + 1 = 2 and is
  // refused. A count of 0 passes, because the order may still supply the key.
  if (int(!tool.existing_key_path.empty()) + int(tool.create_new_cmek) + int(tool.use_vmek) > 1) {
    return core::New("only one of the existing_key_path, create_new_cmek or use_vmek fields should be provided");
  }
  return core::Error();
}

core::Error CheckFlagValues(const ToolFlags& tool) {
  // A text flag written without its value takes the next argument, often
  // the next flag, as its value.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"session_id", &tool.session_id},
      {"appliance_name", &tool.appliance_name},
      {"appliance_type", &tool.appliance_type},
      {"existing_bucket_name", &tool.existing_bucket_name},
      {"create_bucket_name", &tool.create_bucket_name},
      {"create_bucket_loc", &tool.create_bucket_loc},
      {"object_prefix", &tool.object_prefix},
      {"existing_key_path", &tool.existing_key_path},
      {"create_kms_loc", &tool.create_kms_loc},
      {"existing_customer_sa", &tool.existing_customer_sa},
      {"sa_project", &tool.sa_project},
      {"tenant_rvxp_p4sa", &tool.tenant_rvxp_p4sa},
      {"existing_corvane_sa", &tool.existing_corvane_sa},
  };
  for (const auto& [name, value] : texts) {
    // With "--session_id --object_prefix=a" the session ID becomes "--object_prefix=a" and is
    // caught here. A value that starts with a single "-" passes.
    if (!value->starts_with("--")) continue;
    return core::Errorf("the value of --%s is %q: did its value go missing? Write --%s=VALUE", name, *value, name);
  }
  // Beside an order too: a word that names no type is a mistake, not a
  // choice to leave to the order.
  if (perm::ApplianceFromWord(tool.appliance_type).String().empty()) {
    return core::New("invalid appliance_type. Possible values: online, offline, edge");
  }
  return core::Error();
}

// Expects `f` as FlagsFromCommandLine made it, since the order is looked up by the name already
// stored there. An error can leave `f` partly filled, so the caller must not use it then.
core::Error InitNonInteractiveMode(const ToolFlags& tool, const OrderReader& read_order, perm::Flags& f) {
  if (core::Error err = CheckOneChoiceEach(tool)) return err;
  // Without an appliance name no order is read, and the settings rest on the flags alone.
  if (!f.ApplianceResource.empty()) {
    if (core::Error err = read_order(f)) {
      return core::Errorf("initialising flags from appliance resource %v", err);
    }
  }
  if (!tool.existing_bucket_name.empty()) f.ExistingBucketName = tool.existing_bucket_name;
  if (!tool.create_bucket_name.empty()) {
    f.CreateBucketName = tool.create_bucket_name;
    // An order's bucket has to go when a new one is asked for, because CheckFlags refuses a record
    // that holds both names. With "a" from the order and --create_bucket_name=b, only "b" remains.
    f.ExistingBucketName.clear();
    // The location counts only together with a new bucket name; create_bucket_loc on its own
    // changes nothing.
    if (tool.create_bucket_loc.empty()) return core::New("create_bucket_loc cannot be empty when creating new bucket");
    f.CreateBucketLoc = tool.create_bucket_loc;
  }
  // An empty flag means "not given", so it cannot blank out a prefix that came from the order.
  if (!tool.object_prefix.empty()) f.ObjectPrefix = tool.object_prefix;
  // The transfer account given by flag wins over the order's, as the bucket,
  // prefix and key flags do.
  if (!tool.tenant_rvxp_p4sa.empty() && f.TenantRVXPP4SA != tool.tenant_rvxp_p4sa) {
    extlog::Info("Transfer service account of --tenant_rvxp_p4sa used instead of the order's",
                 {{"used", tool.tenant_rvxp_p4sa}, {"order", f.TenantRVXPP4SA}});
    f.TenantRVXPP4SA = tool.tenant_rvxp_p4sa;
  }
  // A key flag replaces the order's key choice, the provider-managed key
  // included.
  if (!tool.existing_key_path.empty()) {
    f.ExistingKeyPath = tool.existing_key_path;
    f.UseVMEK = false;
  }
  // CheckOneChoiceEach lets at most one key flag through, so at most one of these three key blocks
  // runs and their order does not matter.
  if (tool.create_new_cmek) {
    f.CreateNewKey = true;
    f.ExistingKeyPath.clear();
    f.UseVMEK = false;
    if (tool.create_kms_loc.empty()) return core::New("create_kms_loc cannot be empty when creating new key");
    f.CreateKMSLoc = tool.create_kms_loc;
  }
  // Clears the key path, the new-key mark and the location, so that nothing from the order still
  // points at a customer key.
  if (tool.use_vmek) {
    f.UseVMEK = true;
    f.ExistingKeyPath.clear();
    f.CreateNewKey = false;
    f.CreateKMSLoc.clear();
  }
  // The order reader may overwrite the type that the flag gave. Only one difference is turned back
  // in favour of the flag: kDisabled on the command line against kEnabled in the record. The other
  // way round, the record keeps kDisabled.
  if (perm::ApplianceFromWord(tool.appliance_type) == perm::kDisabled && f.ApplianceType == perm::kEnabled) {
    f.ApplianceType = perm::Appliance(perm::kDisabled);
  }
  return core::Error();
}

// Checks that the merged settings are complete and agree with each other; the form of names, paths
// and addresses is left to CheckSettingsSoFar and CheckRunSettings.
core::Error CheckFlags(const perm::Flags& f) {
  if (f.SessionID.empty() && f.ApplianceResource.empty()) {
    return core::New("either one of session_id or appliance_name is required, cannot be left blank");
  }
  if (f.ApplianceType.String().empty()) return core::New("invalid appliance_type. Possible values: online, offline, edge");
  if (f.ExportSession && f.UseVMEK) return core::New("cannot use VMEK with export session");
  // At least one key choice must have survived the merge: a new key, the provider-managed key or
  // an existing path.
  if (!f.CreateNewKey && !f.UseVMEK && f.ExistingKeyPath.empty()) {
    return core::New("valid existing_key_path is required when using an existing key (give one of "
                     "--existing_key_path, --create_new_cmek or --use_vmek)");
  }
  if (!f.ExistingBucketName.empty() && !f.CreateBucketName.empty()) {
    return core::New("only one of the existing_bucket_name or create_bucket_name fields should be provided");
  }
  // An export session cannot use a new bucket: with only CreateBucketName set, the existing name
  // is empty and the run is refused here.
  if (f.ExportSession && f.ExistingBucketName.empty()) {
    return core::New("existing_bucket_name field should be provided for an export session");
  }
  // Together with the test for both names above, this leaves exactly one bucket name set in a
  // record that passes.
  if (f.ExistingBucketName.empty() && f.CreateBucketName.empty()) {
    return core::New("one of the existing_bucket_name or create_bucket_name field should be provided");
  }
  return core::Error();
}

// An empty value is valid UTF-8 and passes, so settings that were not given need no special case.
core::Error CheckText(std::string_view what, std::string_view value) {
  if (core::ValidUtf8(value)) return core::Error();
  return core::Errorf("invalid %s %q: it is not valid UTF-8 text", what, value);
}

namespace {

// Wording for error messages only. The decision is made by cloud::IsAccountAddress, so a change of
// the rule there has to be repeated in this text.
constexpr char kAddressRule[] =
    "exactly one \"@\" with text on both sides, no white space, no control character, no invisible character, "
    "no non-character";

using NamedValue = std::pair<std::string_view, const std::string*>;

// The first of the given (non-empty) values that is not one address.
core::Error CheckGivenAddresses(std::initializer_list<NamedValue> values) {
  for (const auto& [source, value] : values) {
    // Empty means the account was not given, which is allowed; CheckAddress is called for values
    // that are present.
    if (value->empty()) continue;
    if (core::Error err = CheckAddress(source, *value)) return err;
  }
  return core::Error();
}

}  // namespace

core::Error CheckAddress(std::string_view source, std::string_view value) {
  if (cloud::IsAccountAddress(value)) return core::Error();
  return core::Errorf("invalid %s %q: it is not one service-account address (%s)", source, value, kAddressRule);
}

core::Error CheckAddressFlags(const ToolFlags& tool) {
  // Text that is not UTF-8 is refused with the other texts of the settings
  // (CheckRunSettings), under the setting's name.
  for (const std::string* value : {&tool.tenant_rvxp_p4sa, &tool.existing_customer_sa, &tool.existing_corvane_sa}) {
    // One value that is not UTF-8 puts off the address check of all three flags, not just its own.
    // CheckSettingsSoFar later tests the texts before the addresses, so the error then speaks of
    // the encoding.
    if (!core::ValidUtf8(*value)) return core::Error();
  }
  return CheckGivenAddresses({{"--tenant_rvxp_p4sa", &tool.tenant_rvxp_p4sa},
                              {"--existing_customer_sa", &tool.existing_customer_sa},
                              {"--existing_corvane_sa", &tool.existing_corvane_sa}});
}

core::Error CheckAccountDomain(std::string_view sa_project, std::string_view domain) {
  const std::pair<std::string_view, std::string_view> pieces[] = {
      {"--sa_project", sa_project},
      {"VELMOR_SERVICE_ACCOUNT_DOMAIN", domain},
  };
  for (const auto& [source, piece] : pieces) {
    // With an account name in front, the piece must make one address.
    if (cloud::IsAccountAddress("account@" + std::string(piece))) continue;
    return core::Errorf("invalid %s %q: the appliance service account's address would not be one service-account "
                        "address (%s)",
                        source, piece, kAddressRule);
  }
  return core::Error();
}

namespace {

// A location goes into request paths and bodies as one name.
core::Error CheckLocationForm(std::string_view what, std::string_view location, std::string_view examples) {
  // std::all_of answers true for an empty range, so emptiness needs its own test. The ranges are
  // spelled out to accept ASCII alone, whatever the locale: "us-east1" passes, "us_east1" and
  // "us/east1" do not.
  const bool one_name = !location.empty() && std::all_of(location.begin(), location.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (one_name) return core::Error();
  return core::Errorf("invalid %s %q: a location is one name of letters, digits and \"-\" (such as %s)", what,
                      location, examples);
}

// The new bucket's name and location, and the new key ring's location, each
// when it is made.
core::Error CheckNewPlaces(const perm::Flags& f) {
  // Places are checked only when something will be made there; a location left in the record
  // without a new bucket or key is not looked at.
  if (!f.CreateBucketName.empty()) {
    if (core::Error err = CheckBucketNameForm(f.CreateBucketName)) return err;
    if (core::Error err = CheckLocationForm("new bucket location", f.CreateBucketLoc, "US, EU or us-east1")) {
      return err;
    }
  }
  // With the provider-managed key no key ring is made, so the location is not needed even if
  // CreateNewKey is set.
  if (f.CreateNewKey && !f.UseVMEK) return CheckLocationForm("new key location", f.CreateKMSLoc, "global or us-east1");
  return core::Error();
}

}  // namespace

core::Error CheckSettingsSoFar(const perm::Flags& f) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and look for "/" alone.
  if (f.SessionID.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return core::Errorf("invalid session ID %q: it names the summary file and cannot contain \"/\" or a NUL byte",
                        f.SessionID);
  }
  if (std::any_of(f.SessionID.begin(), f.SessionID.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return core::Errorf("invalid session ID %q: it cannot contain a control character", f.SessionID);
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"session ID", &f.SessionID},
      {"appliance resource name", &f.ApplianceResource},
      {"existing bucket name", &f.ExistingBucketName},
      {"new bucket name", &f.CreateBucketName},
      {"new bucket location", &f.CreateBucketLoc},
      {"object prefix", &f.ObjectPrefix},
      {"existing key path", &f.ExistingKeyPath},
      {"new key location", &f.CreateKMSLoc},
      {"existing customer service account", &f.ExistingCustServiceAcc},
      {"transfer service account", &f.TenantRVXPP4SA},
      {"existing Corvane service account", &f.ExistingCorvaneSA},
  };
  // Runs before the address checks, so badly encoded text is reported as such and not as a
  // malformed address.
  for (const auto& [what, value] : texts) {
    if (core::Error err = CheckText(what, *value)) return err;
  }
  if (core::Error err = CheckGivenAddresses({{"existing customer service account", &f.ExistingCustServiceAcc},
                                              {"transfer service account", &f.TenantRVXPP4SA},
                                              {"existing Corvane service account", &f.ExistingCorvaneSA}})) {
    return err;
  }
  return core::Error();
}

// Adds to CheckSettingsSoFar the rules that need finished choices: the places of new resources and
// the form of the key in use.
core::Error CheckRunSettings(const perm::Flags& f, bool key_version_to_make) {
  if (core::Error err = CheckSettingsSoFar(f)) return err;
  if (core::Error err = CheckNewPlaces(f)) return err;
  const bool uses_existing_key = !f.UseVMEK && !f.CreateNewKey;
  // A new or provider-managed key leaves no existing path to judge, so ExistingKeyPath is not
  // examined in those cases.
  if (!uses_existing_key) return core::Error();
  // Static, so each pattern is compiled once. "[^/]+" takes exactly one non-empty path segment,
  // and FullMatch allows nothing before or after the pattern.
  static const re2::RE2 kKey("projects/[^/]+/locations/[^/]+/keyRings/[^/]+/cryptoKeys/[^/]+");
  static const re2::RE2 kKeyVersion("projects/[^/]+/locations/[^/]+/keyRings/[^/]+/cryptoKeys/[^/]+/"
                                    "cryptoKeyVersions/[^/]+");
  // One of these two tests applies to a run, never both. ".../cryptoKeys/k" passes only when a
  // version is still to be made, and ".../cryptoKeys/k/cryptoKeyVersions/1" only when it is not;
  // each form is refused in the other case.
  if (key_version_to_make && !RE2::FullMatch(f.ExistingKeyPath, kKey)) {
    return core::Errorf("invalid existing key %q: it must name a key (projects/*/locations/*/keyRings/*/cryptoKeys/*)",
                        f.ExistingKeyPath);
  }
  if (!key_version_to_make && !RE2::FullMatch(f.ExistingKeyPath, kKeyVersion)) {
    return core::Errorf(
        "invalid existing key path %q: it must name a key version "
        "(projects/*/locations/*/keyRings/*/cryptoKeys/*/cryptoKeyVersions/*)",
        f.ExistingKeyPath);
  }
  return core::Error();
}

// Needs the session ID already filled in, as both the address and the account ID are derived from
// it.
core::Error CheckApplianceAccount(const perm::Flags& f, const std::string& sa_project, const std::string& env) {
  if (core::Error err = CheckAddress("appliance service account address (from the session ID and --sa_project)",
                                     perm::ApplianceAccountEmail(f.SessionID, sa_project, env))) {
    return err;
  }
  // Every run grants the appliance account roles; online runs also make an
  // account of the same ID in the customer's project.
  const std::string id = dao::ExternalAccountName(f.SessionID, "");
  // A separate test, because the address rule says nothing about which IDs are allowed. The
  // message shows the session ID next to the ID made from it, since the user typed only the first.
  if (serviceaccount::IsAccountId(id)) return core::Error();
  return core::Errorf("invalid session ID %q: the ID %q of the appliance service account made from it is not a "
                      "service-account ID (%s)",
                      f.SessionID, id, serviceaccount::kAccountIdRule);
}

// Stricter than CheckAccountDomain, which accepts whatever still makes one address; here the value
// itself must be a project ID.
core::Error CheckApplianceAccountProject(std::string_view sa_project) {
  if (IsProjectId(sa_project)) return core::Error();
  return core::Errorf("invalid --sa_project %q: the project of the appliance service account must be a project ID "
                      "(%s)",
                      sa_project, kProjectIdRule);
}

core::Error CheckBucketNameForm(std::string_view name) {
  // The helper answers with the reason as text, and an empty answer means the form is fine. Only
  // the name is passed in, so whether it is already taken is not tested here.
  const std::string problem = perm::BucketNameProblem(name);
  if (problem.empty()) return core::Error();
  return core::Errorf("invalid new bucket name %q: %s; see %s", name, problem, kBucketNamingDoc);
}

}  // namespace prendix
