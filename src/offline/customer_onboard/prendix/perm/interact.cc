// The question flow of interactive mode.
#include "offline/customer_onboard/prendix/perm/interact.h"

#include <vector>

#include "cloud/rest_client.h"
#include "core/ascii.h"
#include "core/format.h"
#include "offline/common/kms/kms.h"
#include "offline/common/serviceaccount/serviceaccount.h"
#include "offline/customer_onboard/prendix/perm/bucket_name.h"
#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"
#include "offline/external/base/log/log.h"
#include "util/status/classify.h"

namespace perm {
namespace {

// Asks the customer for the settings that flags or an earlier order left open, and returns them
// with a note on whether a key version is still to be made. Interact runs the steps in order:
// order look-up, session ID, settings check, key, bucket, appliance type, then the accounts that
// type needs. The steps fill one Flags value by reference, and later ones read what earlier ones
// set, above all ExportSession from the key step. A refused typed answer is asked again, while a
// failed prompt or listing ends the flow with an error.
constexpr char kBucketNamingGuidelines[] = "https://cloud.velmor.com/storage/docs/buckets#naming";

// A question or notice on a line of its own. The values it quotes (an order's
// key path, bucket and prefix, a listed location) are escaped as a list's items
// are, line feeds included: each stays on the question's line.
template <typename... Args>
void Say(std::string_view format, const Args&... args) {
  // The line feed is joined on after formatting, so the escaping applies to the values and not to
  // the end of the line.
  WriteStdout(core::SprintfEscaped(format, args...) + "\n");
}

// Why a typed answer is refused, or "" when it is taken.
using AnswerProblem = std::string (*)(std::string_view answer);

std::string AddressProblem(std::string_view answer) {
  if (cloud::IsAccountAddress(answer)) return "";
  // Worded to complete the sentence in AskTyped, which puts the quoted answer and "was not taken:"
  // in front and a full stop behind.
  return "it is not one service-account address (one \"@\" with text on both sides, visible characters only)";
}

// A typed question. A required answer reads past empty lines (the question is
// not asked again) and ends the run at end of input, naming `what`; an
// optional one takes an empty line, or end of input, as no answer.
struct TypedQuestion {
  // The views do not own their text, so the strings must outlive the question. Literals do;
  // interactBucket keeps its formatted question in a local variable for the same reason.
  std::string_view text;
  std::string_view what;
  bool required = true;
  // Null means that no check is made beyond the one-word rule.
  AnswerProblem problem = nullptr;
};

// The answer to `q`, without the white space around it. An answer of more
// than one word, or one `q.problem` refuses, is said to be refused, with why,
// and the question is asked again: a typo costs one answer, not the run.
core::Result<std::string> AskTyped(const TypedQuestion& q) {
  // The text is passed as a value and not as the format, so a percent sign in a question is
  // printed as it stands.
  Say("%s", q.text);
  for (;;) {
    auto line = terminal::ReadLine();
    if (!line) {
      if (q.required) return core::Errorf("no %s given: end of input", q.what);
      return std::string();
    }
    // The words are views into `line`, which lives until the end of this round; the accepted word
    // is therefore copied into a string on return.
    const std::vector<std::string_view> words = core::AsciiFields(*line);
    if (words.empty()) {
      if (q.required) continue;
      return std::string();
    }
    std::string problem;
    // The count is tested first, so `q.problem` is only called with a single word. "my bucket" is
    // refused as two words, while "  my-bucket " is one word and is returned as "my-bucket".
    if (words.size() > 1) {
      problem = "it is more than one word";
    } else if (q.problem) {
      problem = q.problem(words.front());
    }
    if (problem.empty()) return std::string(words.front());
    Say("%q was not taken: %s.", core::TrimBlanks(*line), problem);
    Say("%s", q.text);
  }
}

// Asks `q` and keeps the answer in `field`.
core::Error AskInto(std::string& field, const TypedQuestion& q) {
  auto answer = AskTyped(q);
  // On an error `field` keeps its old value, since it is assigned only after an answer was taken.
  if (!answer.ok()) return answer.error();
  field = *answer;
  return core::Error();
}

// An existing account: its address is asked until one is well formed, then
// looked up. An address that names no account is said so and the yes/no
// question asked again, so that the customer may still choose a new account.
// Any other failure of the look-up ends the questions.
core::Error InteractExistingSA(const core::Context& ctx, const Client& c, std::string& field,
                               const std::string& project, const char* question, const char* failure,
                               const char* declined, const char* accepted, const char* request) {
  for (;;) {
    // `question` and `failure` are themselves format strings: a literal percent sign in the
    // question would be read as a verb, and `failure` needs one verb for the error.
    Say(question);
    auto yes = promptYesNo();
    if (!yes.ok()) return core::Errorf(failure, yes.error());
    // No is a success that leaves `field` as it was. Interact calls this only for an empty field,
    // so an empty field afterwards means that no existing account was chosen.
    if (!*yes) {
      extlog::Info(declined);
      return core::Error();
    }
    extlog::Info(accepted);
    auto address = AskTyped({request, "service account address", true, AddressProblem});
    if (!address.ok()) return address.error();
    auto account = serviceaccount::ExistingAccount(ctx, *address, *c.IS);
    if (account.ok()) {
      // Stored only after the look-up succeeded, so an address that was merely well formed never
      // reaches the settings.
      field = *address;
      return core::Error();
    }
    extlog::Info("Service account not found in project",
                 {{"serviceaccount", *address}, {"project", project}, {"error", account.error()}});
    // Only "not found" can be cured by another address. After a denied or failed call it is
    // unknown whether the account exists, so the flow ends.
    if (status::ApproximateCanonicalCode(account.error()) != status::kNotFound) {
      return core::Errorf("service account %q not found in project %q, error: %v", *address, project,
                          account.error());
    }
    Say("No service account has the address %q.", *address);
  }
}

// Whether the customer wants an existing key.
core::Result<bool> AskExistingKey() {
  // Asked by interactKey, and again by interactExistingKey when a location has no suitable key;
  // sharing it keeps the wording and the error the same in both places.
  Say("Would you like to use an existing Velmor Cloud KMS key?");
  auto existing = promptYesNo();
  if (!existing.ok()) return core::Errorf("failed existing CMEK prompt: %v", existing.error());
  return *existing;
}

}  // namespace

core::Result<Answers> Interact(const core::Context& ctx, const Client& c, const std::string& project,
                               const std::string& env, Flags f, const OrderReader& read_order,
                               const SettingsCheck& check_known) {
  // Stays false unless interactExistingKey picks a key without an enabled version.
  bool key_version_to_make = false;
  Say("Did you order the appliance through the Velmor Cloud Console?");
  auto ordered = promptYesNo();
  if (!ordered.ok()) return core::Errorf("failed prompt cloud console order: %v", ordered.error());
  if (*ordered) {
    auto name = interactApplianceResource(f, project, env);
    if (!name.ok()) return core::Errorf("failed to get appliance resource name: %v", name.error());
    // Set before read_order, which receives nothing but these flags and so must find the resource
    // name in them.
    f.ApplianceResource = *name;
    // A failed read is not fatal: the settings that are still empty are asked for in the steps
    // below.
    if (core::Error err = read_order(f)) {
      extlog::Error("could not initialise values from existing resource", {{"error", err}});
      Progress("Could not fetch the information entered while ordering the appliance. \n"
               "The following details will be required to continue\n\n");
      // Why: a mistyped appliance ID or delivery location, say, is told here
      // and not only in the log.
      Progress("Reason: %v\n\n", err);
    }
  }
  if (f.SessionID.empty()) {
    if (core::Error err = AskInto(f.SessionID, {"Please enter the session ID (The session ID is shared separately by "
                                                "the Tessaly team):",
                                                "session ID"})) {
      return err;
    }
  }
  // The check is optional. It runs before the key and bucket questions, so settings it rejects end
  // the flow before the customer has answered the rest.
  if (check_known) {
    if (core::Error err = check_known(f)) return err;
  }
  // The key step has to come before the bucket and type steps: it may set ExportSession, which
  // both of them read to decide what to ask.
  if (core::Error err = interactKey(ctx, c, f, project, key_version_to_make)) {
    return core::Errorf("error selecting key: %v", err);
  }
  if (core::Error err = interactBucket(ctx, c, f, project)) return core::Errorf("error selecting bucket: %v", err);
  if (f.ApplianceType.String().empty()) {
    if (core::Error err = interactApplianceType(f)) return core::Errorf("error selecting appliance type: %v", err);
  }
  // kEnabled may come from the flags, the order or the question just above. Answering No turns it
  // into kDisabled, so the transfer account is still asked for below but the customer's own
  // account is not.
  if (f.ApplianceType == kEnabled) {
    Say("Would you like to setup your project and service accounts for using online transfer?");
    auto online = promptYesNo();
    if (!online.ok()) return core::Errorf("failed is online session: %v", online.error());
    if (!*online) f.ApplianceType = Appliance(kDisabled);
  }
  // Either online state counts here, so the change to kDisabled above makes no difference; kRudire
  // skips this question.
  const bool rezeza = f.ApplianceType == kEnabled || f.ApplianceType == kDisabled;
  if (rezeza && f.TenantRVXPP4SA.empty()) {
    if (core::Error err = AskInto(f.TenantRVXPP4SA, {"Please enter the Velmor-managed Transfer Service Account "
                                                     "shared by the Rezeza Appliance support team:",
                                                     "transfer service account", true, AddressProblem})) {
      return err;
    }
  }
  // An account that is already set is not asked about again, and it is not looked up here either.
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
  // `f` was passed by value, so the caller's flags are unchanged and the answers reach it only
  // through this result. The move is fine because `f` is not used again.
  return Answers{std::move(f), key_version_to_make};
}

core::Result<std::string> interactApplianceResource(Flags&, const std::string& project, const std::string& env) {
  auto id = AskTyped({"Enter the Appliance ID specified while ordering the appliance (This is also present in the "
                      "email shared by the Tessaly Team):",
                      "appliance ID"});
  if (!id.ok()) return id.error();
  Say("Please select the delivery location selected while ordering the appliance");
  auto code = promptLocations();
  if (!code.ok()) return core::Errorf("failed to get locations: %v", code.error());
  // The customer picks a location code, and Region turns it into the region for this `env`.
  // Project "p" and ID "a1" give projects/p/locations/, then that region, then /appliances/a1.
  return core::Sprintf("projects/%s/locations/%s/appliances/%s", project, regionmapping::Region(*code, env), *id);
}

core::Error interactKey(const core::Context& ctx, const Client& c, Flags& f, const std::string& project,
                        bool& key_version_to_make) {
  // An earlier choice is confirmed first. If both settings are present, the managed key is the one
  // the customer is asked about.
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
    // Keeping the choice skips everything below, so ExportSession stays as it came in.
    if (*keep) return core::Error();
  }
  // Both are reset when the choice is declined; otherwise a managed key could remain selected
  // beside the customer key chosen below.
  f.UseVMEK = false;
  f.ExistingKeyPath.clear();

  Say("Is this an export session?");
  auto export_session = promptYesNo();
  if (!export_session.ok()) return core::Errorf("failed export session prompt: %v", export_session.error());
  f.ExportSession = *export_session;
  // An export session is not offered the managed key: it goes straight to the customer's own keys
  // with UseVMEK false.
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
  auto existing = AskExistingKey();
  if (!existing.ok()) return existing.error();
  if (*existing) {
    auto chosen = interactExistingKey(ctx, c, f, project, key_version_to_make);
    if (!chosen.ok()) return core::Errorf("failed to select existing CMEK: %v", chosen.error());
    // False means that the customer turned back from the existing keys, and the flow falls through
    // to a new one.
    if (*chosen) return core::Error();
  }
  extlog::Info("Selected to create new KMS key.");
  Say("Please wait. Fetching the list of available KMS locations, this can take a few seconds..");
  auto locations = listKMSLocations();
  if (!locations.ok()) return core::Errorf("listing kms locations: %v", locations.error());
  auto location = promptKMSLocations(*locations);
  if (!location.ok()) return core::Errorf("failed prompt (Locations): %v", location.error());
  // Only the wish and the location are recorded here; no key is made while questions are being
  // asked.
  f.CreateKMSLoc = *location;
  f.CreateNewKey = true;
  return core::Error();
}

// Answers true when a key was chosen and false when the customer turned back at a location without
// suitable keys. In the false case neither `f` nor `key_version_to_make` has been changed.
core::Result<bool> interactExistingKey(const core::Context& ctx, const Client& c, Flags& f, const std::string& project,
                                       bool& key_version_to_make) {
  extlog::Info("Selected to use existing KMS key.");
  Say("Please wait. Fetching the list of available KMS locations, this can take a few seconds..");
  auto locations = listKMSLocations();
  if (!locations.ok()) return core::Errorf("listing kms locations: %v", locations.error());
  std::vector<std::string> rings;
  // Repeats until a location yields a ring, so promptRings is never given an empty list. The
  // locations are fetched once and offered again in each round.
  while (rings.empty()) {
    auto location = promptKMSLocations(*locations);
    if (!location.ok()) return core::Errorf("failed prompt (Locations): %v", location.error());
    extlog::Info("Selected loc", {{"location", *location}});
    // Only rings that hold decrypt keys are listed, so a location may have rings and still be
    // reported as having no suitable key.
    auto found = kms::ListRingsWithDecryptKeys(ctx, *c.KMS, core::Sprintf("projects/%s/locations/%s", project, *location));
    if (!found.ok()) return core::Errorf("failed fetching existing keys: %v", found.error());
    for (const auto& ring : *found) rings.push_back(ring.name());
    if (rings.empty()) {
      extlog::Info("Suitable key not found at location", {{"location", *location}});
      Say("%s: %s", "No suitable keys are available at loc", *location);
      // The way back to a new key: No ends the existing key's questions.
      auto again = AskExistingKey();
      if (!again.ok()) return again.error();
      if (!*again) return false;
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
    // The path ends at the key, with no version part; the flag set above tells the caller that a
    // version has to be made before the key can be used.
    f.ExistingKeyPath = *key;
    return true;
  }
  // Version "3" of a key gives the key's path followed by /cryptoKeyVersions/3, so the setting
  // pins that version and not just the key.
  f.ExistingKeyPath = core::Sprintf("%s/cryptoKeyVersions/%s", *key, *version);
  return true;
}

core::Error interactBucket(const core::Context& ctx, const Client& c, Flags& f, const std::string& project) {
  if (!f.ExistingBucketName.empty()) {
    Say("You selected to use the following storage bucket and object prefix during ordering: %v, %q. "
        "Do you wish to continue with this selection?",
        f.ExistingBucketName, f.ObjectPrefix);
    auto keep = promptYesNo();
    if (!keep.ok()) return core::Errorf("failed continue with selected bucket: %v", keep.error());
    // Yes keeps the bucket and its prefix together, since they were confirmed in one question.
    if (*keep) return core::Error();
  }
  // Both are cleared, so a prefix chosen for the declined bucket cannot end up with the new one.
  // An export session is not asked for a prefix again and goes on without one.
  f.ExistingBucketName.clear();
  f.ObjectPrefix.clear();

  // An export takes a bucket the customer already has, so it keeps this default and is never
  // offered a new one.
  bool existing = true;
  if (!f.ExportSession) {
    Say("Would you like to use an existing storage bucket where your data will arrive?");
    auto answer = promptYesNo();
    if (!answer.ok()) return core::Errorf("failed existing bucket prompt: %v", answer.error());
    existing = *answer;
  }
  if (!existing) {
    extlog::Info("Selected to create new bucket.");
    const std::string question =
        core::Sprintf("Name your bucket. Pick a globally unique, permanent name. Naming guidelines: %s",
                      kBucketNamingGuidelines);
    // A name that is already set is kept; only an empty one is read from the terminal, with
    // BucketNameProblem refusing unsuitable names on the spot.
    if (f.CreateBucketName.empty()) {
      if (core::Error err = AskInto(f.CreateBucketName, {question, "bucket name", true, BucketNameProblem})) {
        return err;
      }
    } else {
      Say("%s", question);
    }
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
    // The false makes the question optional: an empty line or end of input gives an empty prefix
    // and the flow goes on.
    auto prefix = AskTyped({"[Optional] Enter an object prefix or press enter to skip:", "object prefix", false});
    if (!prefix.ok()) return prefix.error();
    f.ObjectPrefix = *prefix;
  }
  return core::Error();
}

core::Error interactApplianceType(Flags& f) {
  // An export session counts as not online without a question, so Interact goes on to skip the
  // online transfer and customer account questions.
  if (f.ExportSession) {
    f.ApplianceType = Appliance(kDisabled);
    return core::Error();
  }
  Say("Please select the type of Appliance you ordered");
  auto family = promptApplianceType();
  if (!family.ok()) return core::Errorf("failed selecting appliance type: %v", family.error());
  extlog::Info("Selected Appliance Type", {{"applianceType", *family}});
  // Compared with the text of the menu item, so the label in promptApplianceType and this string
  // must change together; otherwise this choice would fall through to the connectivity question.
  if (*family == "Rudire Appliance") {
    f.ApplianceType = Appliance(kRudire);
    return core::Error();
  }
  Say("Did you order an appliance which has enabled connectivity?");
  auto online = promptYesNo();
  if (!online.ok()) return core::Errorf("failed is online enabled: %v", online.error());
  if (*online) {
    // This records what the appliance can do. Interact then asks whether online transfer is wanted
    // and may still set kDisabled.
    f.ApplianceType = Appliance(kEnabled);
    extlog::Info("Selected that appliance is online-enabled.");
  } else {
    f.ApplianceType = Appliance(kDisabled);
    extlog::Info("Selected that appliance is not online-enabled.");
  }
  return core::Error();
}

core::Error interactCustomerSA(const core::Context& ctx, const Client& c, Flags& f, const std::string& project) {
  // The five texts are, in order, question, failure, declined, accepted and request. They all have
  // the same type, so the compiler does not notice two that are swapped.
  return InteractExistingSA(ctx, c, f.ExistingCustServiceAcc, project,
                            "Would you like to use an existing service account for online transfer?",
                            "failed existing customer SA prompt: %v",
                            "Selected not to use existing customer service account.",
                            "Selected to use existing customer service account.",
                            "Please enter the email of the existing service account which you would like to use for "
                            "online transfer:");
}

core::Error interactCorvaneSA(const core::Context& ctx, const Client& c, Flags& f, const std::string& project) {
  // Runs the same loop as interactCustomerSA but fills a different field; ExistingCorvaneSA stays
  // empty when the customer answers No.
  return InteractExistingSA(ctx, c, f.ExistingCorvaneSA, project,
                            "Would you like to use an existing service account for Corvane cluster registration?",
                            "failed existing Corvane registration SA prompt: %v",
                            "Selected not to use existing service account for corvane registration.",
                            "Selected to use existing service account for corvane registration.",
                            "Please enter the email of the existing service account which you would like to use for "
                            "Corvane cluster registration:");
}

}  // namespace perm
