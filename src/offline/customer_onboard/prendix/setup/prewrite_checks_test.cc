// The checks before a run's first write, in process against the cloud
// stand-in: the local refusals send nothing, the reads refuse what cannot be
// adopted, and nothing they send writes.
#include "offline/customer_onboard/prendix/setup/prewrite_checks.h"

#include <gtest/gtest.h>

#include "core/format.h"
#include "offline/customer_onboard/prendix/e2e/step_fixture.h"

namespace prendix {
namespace prewrite {
namespace {

// Capitals are deliberate: the account ID is made in lower case, so this one gives
// "la-pre-session1", 15 characters and within the 6 to 30 allowed.
constexpr char kSession[] = "PRE-SESSION1";
// A std::string, not a char array, so that the expected request lines and messages can be joined
// to it with "+".
const std::string kKeyPath = std::string(e2e::kKey);
const std::string kVersion = std::string(e2e::kVersion);
// The read of Offline()'s bucket, the first of the checks' reads.
const std::string kBucketRead = std::string("storage GET /storage/v1/b/") + e2e::kExistingBucket;
// An address in the customer's own project that the tests never seed, so a look-up of it finds no
// account. Compare kForeign, which is seeded but in another project.
constexpr char kStranger[] = "stranger@cust-proj.iam.velmorserviceaccount.com";
// An account of a project the deployer holds no role in: reading it is refused.
constexpr char kForeign[] = "mover@foreign-proj.iam.velmorserviceaccount.com";

// An offline Rezeza appliance with the provider's key and an existing bucket:
// nothing to refuse, and only the bucket to read.
perm::Flags Offline() { return e2e::OfflineWithProviderKey(kSession); }

// Supplies the place of the run, so that a case varies only the flags, whether a key version is to
// be made, and how the settings were given.
class PrewriteChecksTest : public e2e::StepTest {
 protected:
  // The defaults suit the local checks. In the cases below, `from` changes only the wording of an
  // account error: a flag name for kFlags, a description for kDialogue.
  core::Error Check(const perm::Flags& f, bool key_version_to_make = false, SettingsFrom from = SettingsFrom::kFlags) {
    // The second member, sa_project, becomes the host part of the appliance account's address,
    // which is why the zero-width-space case expects "@rezeza-appliance-taviko.iam" in its
    // message.
    return CheckBeforeFirstWrite(ctx_, f, key_version_to_make, client_,
                                 RunPlace{e2e::kProject, "rezeza-appliance-taviko", "prod"}, from);
  }
};

// A plain TEST without the fixture: CheckOrderProject takes only two strings, so it needs neither
// a client nor a context and can send nothing.
TEST(CheckOrderProjectTest, TheOrderMustBeOneOfTheDefaultProject) {
  struct Case {
    const char* name;
    std::string error;  // "" for accepted
  };
  // Starts with the closing quote of the name, so an expected message is the opening text, the
  // name, then this tail.
  const std::string format = "\": its format is projects/<project_id>/locations/<location>/appliances/<appliance_id>";
  // Two kinds of refusal: a well-formed name in another project, and a name of the wrong form.
  // "cust-proj-2" shows that the project is compared whole, not as a prefix of "cust-proj". The
  // leading "x/" and the trailing "/" show that the form must match from end to end, and
  // "projects//" that an empty project ID is a form error, not a project mismatch.
  const Case cases[] = {
      {"projects/cust-proj/locations/us-central1/appliances/a1", ""},
      {"projects/other-project/locations/us-central1/appliances/a1",
       "the appliance order \"projects/other-project/locations/us-central1/appliances/a1\" is in project "
       "\"other-project\", but velctl's default project, where the setup is made, is \"cust-proj\": run 'velctl "
       "config set project other-project' and run prendix again"},
      {"projects/cust-proj-2/locations/l/appliances/a1",
       "the appliance order \"projects/cust-proj-2/locations/l/appliances/a1\" is in project \"cust-proj-2\", but "
       "velctl's default project, where the setup is made, is \"cust-proj\": run 'velctl config set project "
       "cust-proj-2' and run prendix again"},
      {"cust-proj/locations/l/appliances/a1", "invalid --appliance_name \"cust-proj/locations/l/appliances/a1" + format},
      {"x/projects/cust-proj/locations/l/appliances/a1",
       "invalid --appliance_name \"x/projects/cust-proj/locations/l/appliances/a1" + format},
      {"projects/cust-proj/locations/l/appliances/a1/", "invalid --appliance_name \"projects/cust-proj/locations/l/appliances/a1/" + format},
      {"projects//locations/l/appliances/a1", "invalid --appliance_name \"projects//locations/l/appliances/a1" + format},
  };
  for (const Case& c : cases) {
    const core::Error err = CheckOrderProject(c.name, e2e::kProject);
    // The whole message is compared, so an accepted name must give no error and a refused one must
    // give exactly this text.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
  }
}

// What is refused without a request: a session ID the order left empty, a
// Rezeza appliance without the transfer account, the IDs made from the
// session ID (each only when it is made), the appliance account's address.
// Settings that pass go on to the reads: here the bucket's alone.
TEST_F(PrewriteChecksTest, LocalRefusalsSendNothing) {
  // With "la-" in front this makes an ID of 59 characters, far over the limit of 30. A later case
  // cuts it down to the limit.
  const std::string long_session(56, 's');
  const std::string id_rule =
      " (6 to 30 characters: a lower-case letter, then lower-case letters, digits or \"-\", not ending in \"-\")";
  // Each `set` edits a fresh copy of Offline()'s flags, so a case states only what differs from
  // settings that pass.
  struct Case {
    const char* name;
    std::function<void(perm::Flags&)> set;
    std::string error;  // "" for accepted
  };
  const Case cases[] = {
      {"order without a session ID",
       [](perm::Flags& f) {
         // With the session ID empty and an order named, the refusal names the order and not an
         // invalid ID, because that is where the ID should have come from.
         f.SessionID.clear();
         f.ApplianceResource = "projects/cust-proj/locations/l/appliances/a1";
       },
       "appliance order \"projects/cust-proj/locations/l/appliances/a1\" has no session ID: the appliance account "
       "and the summary file are named after it (ask the Appliance support team for it, and run with --session_id "
       "and the other settings instead of --appliance_name)"},
      {"offline without the transfer account", [](perm::Flags& f) { f.TenantRVXPP4SA.clear(); },
       "no transfer service account: a Rezeza appliance's bucket is shared with the tenant project's transfer "
       "service account, which the Appliance support team shares; give it with --tenant_rvxp_p4sa"},
      {"online without the transfer account",
       [](perm::Flags& f) {
         // The same account is cleared as in the offline case, with the same message expected: the
         // rule holds for both kinds of Rezeza appliance.
         f.ApplianceType = perm::Appliance(perm::kEnabled);
         f.TenantRVXPP4SA.clear();
       },
       "no transfer service account: a Rezeza appliance's bucket is shared with the tenant project's transfer "
       "service account, which the Appliance support team shares; give it with --tenant_rvxp_p4sa"},
      {"Rudire needs none", [](perm::Flags& f) {
         // The counterpart of the two cases above: clearing the transfer account is accepted here,
         // so the requirement must stay tied to the Rezeza types.
         f.ApplianceType = perm::Appliance(perm::kRudire);
         f.TenantRVXPP4SA.clear();
       }, ""},
      // The accounts' ID ("la-" and the session ID) is checked for every
      // run; a session ID that passes makes good key ring and key IDs too.
      {"online account ID too short",
       [](perm::Flags& f) {
         // "la-s6" has 5 characters, one short of the minimum. The message quotes the session ID
         // as given and the made ID in lower case.
         f.ApplianceType = perm::Appliance(perm::kEnabled);
         f.SessionID = "S6";
       },
       "invalid session ID \"S6\": the ID \"la-s6\" of the appliance service account made from it is not a "
       "service-account ID" + id_rule},
      {"online account ID from a forgotten flag value",
       [](perm::Flags& f) {
         // The made ID is 27 characters long, so its length passes. It is refused for its "_" and
         // "=", which an ID may not contain.
         f.ApplianceType = perm::Appliance(perm::kRudire);
         f.SessionID = "--appliance_type=offline";
       },
       "invalid session ID \"--appliance_type=offline\": the ID \"la---appliance_type=offline\" of the appliance "
       "service account made from it is not a service-account ID" + id_rule},
      {"no online account made: the ID is still the appliance account's", [](perm::Flags& f) { f.SessionID = "S6"; },
       "invalid session ID \"S6\": the ID \"la-s6\" of the appliance service account made from it is not a "
       "service-account ID" + id_rule},
      {"new key ring ID too long",
       [&](perm::Flags& f) {
         // A new key is made only with the provider's key switched off as well, so these cases set
         // both flags. Even then the refusal names the appliance account's ID, not the key ring's.
         f.UseVMEK = false;
         f.CreateNewKey = true;
         f.CreateKMSLoc = "global";
         f.SessionID = long_session;
       },
       "invalid session ID \"" + long_session + "\": the ID \"la-" + long_session +
           "\" of the appliance service account made from it is not a service-account ID" + id_rule},
      {"longest session ID a new key takes",
       [&](perm::Flags& f) {
         // 27 characters plus "la-" make exactly 30, the longest ID allowed. The case passes with
         // the bucket as its only read, so a key still to be made is not looked up.
         f.UseVMEK = false;
         f.CreateNewKey = true;
         f.CreateKMSLoc = "global";
         f.SessionID = long_session.substr(0, 27);
       },
       ""},
      {"new key ID with a dot",
       [](perm::Flags& f) {
         // "la-s.1" has 6 characters, just long enough, so only the dot can cause this refusal.
         f.UseVMEK = false;
         f.CreateNewKey = true;
         f.CreateKMSLoc = "global";
         f.SessionID = "S.1";
       },
       "invalid session ID \"S.1\": the ID \"la-s.1\" of the appliance service account made from it is not a "
       "service-account ID" + id_rule},
      {"provider key wins: no new key, but the appliance account's ID is checked",
       [](perm::Flags& f) {
         // UseVMEK stays as Offline() set it, so CreateNewKey has no effect. The message is the
         // same as in the case above, since the account's ID is checked whatever the key.
         f.CreateNewKey = true;
         f.SessionID = "S.1";
       },
       "invalid session ID \"S.1\": the ID \"la-s.1\" of the appliance service account made from it is not a "
       "service-account ID" + id_rule},
      {"appliance account with a zero-width space", [](perm::Flags& f) { f.SessionID = "PRE\u200b1"; },
       "invalid appliance service account address (from the session ID and --sa_project) "
       "\"la-pre\\u200b1@rezeza-appliance-taviko.iam.velmorserviceaccount.com\": it is not one service-account "
       "address (exactly one \"@\" with text on both sides, no white space, no control character, no invisible "
       "character, no non-character)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is not reset between these cases, so the mark separates a case's requests from the
    // bucket reads of accepted cases before it.
    world_.MarkRequests();
    perm::Flags f = Offline();
    c.set(f);
    const core::Error err = Check(f);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // Checked both ways: a refusal must have sent nothing, and an accepted case exactly one read.
    // A check that silently stopped before the reads would fail here too.
    EXPECT_EQ(world_.RequestLines(), c.error.empty() ? std::vector<std::string>{kBucketRead} : std::vector<std::string>{});
  }
}

// What the settings name for adoption is read: the bucket first, then the
// existing key version (or the key whose version is to be made), the existing
// accounts the run uses. Each refusal says what is wrong and ends the reads;
// the reads are all that is sent.
TEST_F(PrewriteChecksTest, ReadsRefuseWhatCannotBeAdopted) {
  // The "@" of the address appears as "%40" in the request path, so the expected line has to be
  // written in that form.
  const std::string lookup_stranger =
      "iam GET /v1/projects/-/serviceAccounts/stranger%40cust-proj.iam.velmorserviceaccount.com";
  const std::string lookup_foreign =
      "iam GET /v1/projects/-/serviceAccounts/mover%40foreign-proj.iam.velmorserviceaccount.com";
  struct Case {
    const char* name;
    std::function<void(perm::Flags&)> set;
    bool key_version_to_make;
    SettingsFrom from;
    const char* faults;
    std::vector<std::string> requests;
    std::string error;  // "" for accepted
  };
  // The inner lambda captures the path by value. It is called long after this helper returns, and
  // arguments such as key1 + "/cryptoKeyVersions/1" are temporaries that a reference would
  // outlive.
  auto existing_key = [](const std::string& path) {
    return [path](perm::Flags& f) {
      // The provider's key has to be off for the existing key to count.
      f.UseVMEK = false;
      f.ExistingKeyPath = path;
    };
  };
  // Captures by value for the same reason as existing_key. The appliance is also switched to
  // online, since the offline one does not read this account.
  auto online_with = [](const std::string& account) {
    return [account](perm::Flags& f) {
      f.ApplianceType = perm::Appliance(perm::kEnabled);
      f.ExistingCustServiceAcc = account;
    };
  };
  // Three keys for three outcomes: key1 has a disabled and an enabled version, key2 has only a
  // disabled one, so a version must be made, and sign has the wrong purpose.
  const std::string key1 = kKeyPath;
  const std::string key2 = "projects/cust-proj/locations/global/keyRings/ring1/cryptoKeys/key2";
  const std::string sign = "projects/cust-proj/locations/global/keyRings/ring1/cryptoKeys/sign";
  const Case cases[] = {
      // The bucket comes first: a refusal there ends the reads.
      {"missing bucket, then a key",
       [&](perm::Flags& f) {
         // The key version set here is a good one, so its absence from the expected requests shows
         // that the bucket's refusal ended the run of checks.
         existing_key(kVersion)(f);
         // The setting carries a folder path, but the request and the message name only
         // "gone-bucket", the part before the first slash.
         f.ExistingBucketName = "gone-bucket/in/";
       },
       false, SettingsFrom::kFlags, "", {"storage GET /storage/v1/b/gone-bucket"},
       "the bucket \"gone-bucket\" does not exist"},
      {"new bucket name another project holds, then an account",
       [&](perm::Flags& f) {
         // kStranger would be refused as well, so the result shows which check comes first. A
         // taken name costs two requests, the read by name and then the bucket list, whereas a
         // free name, as in prewrite_forms_test.cc, stops after the first.
         online_with(kStranger)(f);
         f.CreateBucketName = "their-bucket";
         f.CreateBucketLoc = "US";
       },
       false, SettingsFrom::kFlags, "", {"storage GET /storage/v1/b/their-bucket", "storage GET /storage/v1/b"},
       "the bucket name \"their-bucket\" is taken by another project; choose another name"},
      {"enabled version", existing_key(kVersion), false, SettingsFrom::kFlags, "",
       {kBucketRead, "kms GetCryptoKeyVersion " + kVersion, "kms GetCryptoKey " + key1}, ""},
      {"disabled version", existing_key(key1 + "/cryptoKeyVersions/1"), false, SettingsFrom::kFlags, "",
       {kBucketRead, "kms GetCryptoKeyVersion " + key1 + "/cryptoKeyVersions/1"},
       "key version \"" + key1 + "/cryptoKeyVersions/1\" is DISABLED: enable it or choose an enabled version"},
      {"key whose version is to be made", existing_key(key2), true, SettingsFrom::kDialogue, "",
       {kBucketRead, "kms GetCryptoKey " + key2}, ""},
      {"key for signing whose version is to be made", existing_key(sign), true, SettingsFrom::kDialogue, "",
       {kBucketRead, "kms GetCryptoKey " + sign},
       "key \"" + sign + "\" has the purpose ASYMMETRIC_SIGN: the appliance needs a key for asymmetric decryption "
       "(ASYMMETRIC_DECRYPT)"},
      {"existing online account", online_with(e2e::kDeployer), false, SettingsFrom::kFlags, "",
       {kBucketRead, "iam GET /v1/projects/-/serviceAccounts/deployer%40cust-proj.iam.velmorserviceaccount.com"}, ""},
      {"missing online account by flag", online_with(kStranger), false, SettingsFrom::kFlags, "",
       {kBucketRead, lookup_stranger},
       "--existing_customer_sa \"" + std::string(kStranger) + "\": no service account has this address"},
      {"missing online account typed", online_with(kStranger), false, SettingsFrom::kDialogue, "",
       {kBucketRead, lookup_stranger},
       "existing customer service account \"" + std::string(kStranger) + "\": no service account has this address"},
      {"online account not used offline",
       [](perm::Flags& f) { f.ExistingCustServiceAcc = kStranger; }, false, SettingsFrom::kFlags, "", {kBucketRead},
       ""},
      {"missing registration account",
       [](perm::Flags& f) {
         // Only this appliance type reads the registration account. The Rezeza cases below set the
         // same unknown address and are accepted without a look-up.
         f.ApplianceType = perm::Appliance(perm::kRudire);
         f.ExistingCorvaneSA = kStranger;
       },
       false, SettingsFrom::kFlags, "", {kBucketRead, lookup_stranger},
       "--existing_corvane_sa \"" + std::string(kStranger) + "\": no service account has this address"},
      {"missing registration account typed",
       [](perm::Flags& f) {
         // The same settings and reads as the case above, but given in the dialogue, so the
         // message describes the account instead of naming a flag the user never typed.
         f.ApplianceType = perm::Appliance(perm::kRudire);
         f.ExistingCorvaneSA = kStranger;
       },
       false, SettingsFrom::kDialogue, "", {kBucketRead, lookup_stranger},
       "existing Corvane service account \"" + std::string(kStranger) + "\": no service account has this address"},
      {"registration account not used by Rezeza", [](perm::Flags& f) { f.ExistingCorvaneSA = kStranger; }, false,
       SettingsFrom::kFlags, "", {kBucketRead}, ""},
      {"registration account not used by an online Rezeza appliance",
       [&](perm::Flags& f) {
         // The empty address makes the appliance online without an existing customer account. The
         // registration account is then the only one that could be looked up, and the expected
         // list shows that it is not.
         online_with("")(f);
         f.ExistingCorvaneSA = kStranger;
       },
       false, SettingsFrom::kFlags, "", {kBucketRead}, ""},
      // Reading it needs rights in its project that a grant does not.
      {"account of a project the deployer cannot read", online_with(kForeign), false, SettingsFrom::kFlags, "",
       {kBucketRead, lookup_foreign}, ""},
      {"look-up that fails", online_with(kStranger), false, SettingsFrom::kFlags,
       R"([{"service": "iam", "method": "GET", "status": 503, "message": "down"}])", {kBucketRead, lookup_stranger},
       "--existing_customer_sa \"" + std::string(kStranger) +
           "\": the service account could not be looked up: getting account \"" + kStranger + "\": Error 503: down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a newly seeded world, so none depends on what another left behind. The seeds
    // are put straight into the state and not sent as requests, so they do not show in the list
    // compared below.
    world_.Reset([&](standin::State& s) {
      // Version 1 is disabled and version 3 enabled. The disabled case names version 1 and is
      // refused even though the key has an enabled one: the version named is what counts.
      e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", key1, {{"1", false}, {"3", true}});
      e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", key2, {{"1", false}});
      e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", sign, {});
      // Set after seeding, because the helper makes a decryption key. This overrides the purpose
      // and leaves a key that exists but cannot be adopted.
      s.keys[sign].purpose = standin::kms::CryptoKey::ASYMMETRIC_SIGN;
      s.keys[sign].algorithm = standin::kms::CryptoKeyVersion::RSA_SIGN_PSS_2048_SHA256;
      // The account exists, in a project the deployer cannot read. Its look-up is refused, yet the
      // settings are accepted, unlike the 503 case, where a failed look-up stops the run.
      s.accounts[kForeign] = {kForeign, "foreign-proj", "", "9002"};
      s.projects["other-proj"].id = "other-proj";
      s.buckets["their-bucket"] = {"their-bucket", "other-proj", "US", "STANDARD", {}};
    });
    // Must follow the Reset and precede the Check. The guard is needed because json::parse throws
    // on empty input.
    if (*c.faults != '\0') world_.SetFaults(nlohmann::json::parse(c.faults));
    perm::Flags f = Offline();
    c.set(f);
    const core::Error err = Check(f, c.key_version_to_make, c.from);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // Compared after refusals as well, which shows that the reads stop at the first one.
    EXPECT_EQ(world_.RequestLines(), c.requests);
  }
}

}  // namespace
}  // namespace prewrite
}  // namespace prendix
