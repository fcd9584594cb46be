// The interactive mode of the prendix binary end to end: a customer's dialogue
// typed on a pseudo-terminal against the cloud and velctl stand-ins, and the
// plain line mode without a terminal.
#include <cstdlib>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"
#include "offline/customer_onboard/prendix/e2e_interactive/pty_run.h"

namespace e2e {
namespace {

constexpr char kYesNo[] = "? Choose Yes or No";
// Positions in the sorted delivery-country list.
constexpr int kSingapore = 28;
constexpr int kUnitedKingdom = 34;

std::string Program() {
  const char* dir = std::getenv("PRENDIX_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/offline/customer_onboard/prendix/prendix";
}

// Line ends as a terminal shows them, back to line feeds.
std::string Plain(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

class DialogueTest : public RunTest {
 protected:
  std::unique_ptr<PtyRun> Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = world().Environment();
    for (const std::string& entry : env) {
      if (entry.starts_with("PRENDIX_APPLIANCE_ENDPOINT=")) {
        const std::string url = entry.substr(entry.find('=') + 1);
        for (const char* e : {"DEV", "STAGING", "PROD"}) {
          env.push_back(std::string("PRENDIX_APPLIANCE_") + e + "_ENDPOINT=" + url);
        }
        break;
      }
    }
    for (std::string entry : {"HOME=" + home_, "TMPDIR=" + scratch_,
                              std::string("PATH=") + PRENDIX_VELCTL_STANDIN_DIR + ":/usr/bin:/bin",
                              std::string("VELCTL_PROJECT=") + kProject, std::string("VELCTL_KMS_LOCATIONS=global us-east1"),
                              std::string("VELCTL_COMPUTE_REGIONS=us-central1 europe-west1"), std::string("TERM=xterm"),
                              std::string("LANG=C.UTF-8")}) {
      env.push_back(entry);
    }
    return std::make_unique<PtyRun>(Program(), args, env);
  }

  // Waits for `question`, then for the list under it, and chooses `index`.
  static void Pick(PtyRun& run, const std::string& question, const std::string& list, int index) {
    ASSERT_TRUE(run.Expect(question)) << Plain(run.transcript());
    ASSERT_TRUE(run.Expect(list)) << Plain(run.transcript());
    run.Choose(index);
  }
  static void YesNo(PtyRun& run, const std::string& question, bool yes) { Pick(run, question, kYesNo, yes ? 0 : 1); }
  // Waits for `question` and types a line.
  static void Say(PtyRun& run, const std::string& question, const std::string& answer) {
    ASSERT_TRUE(run.Expect(question)) << Plain(run.transcript());
    run.Type(answer + kEnter);
  }
  // Says the appliance was ordered in the console and names the order `id`,
  // delivered in the United Kingdom.
  static void OpenOrder(PtyRun& run, const std::string& id) {
    YesNo(run, "Did you order the appliance through the Velmor Cloud Console?", true);
    Say(run, "Enter the Appliance ID specified while ordering the appliance", id);
    Pick(run, "Please select the delivery location selected while ordering the appliance",
         "? Choose the delivery location", kUnitedKingdom);
  }
};

TEST_F(DialogueTest, FirstQuestionShowsItsListAndEndOfInputEndsTheRun) {
  auto run = Start({});
  ASSERT_TRUE(run->Expect("Did you order the appliance through the Velmor Cloud Console?\r\n"));
  ASSERT_TRUE(run->Expect("? Choose Yes or No: \r\n"));
  ASSERT_TRUE(run->Expect("\xE2\x96\xB8 Yes\r\n"));
  ASSERT_TRUE(run->Expect("  No\r\n"));
  run->Type(kCtrlD);
  ASSERT_TRUE(run->Expect("\r\nError: failed prompt cloud console order: prompt failed ^D\r\n"))
      << Plain(run->transcript());
  EXPECT_EQ(run->Wait(), 1);
  // The cursor was hidden for the list and shown again.
  EXPECT_NE(run->transcript().find("\033[?25h"), std::string::npos);
  EXPECT_TRUE(world().RequestLines().empty());
}

TEST_F(DialogueTest, DeliveryCountryChoosesTheRegionOfTheOrderRead) {
  struct Case { const char* env; int country; const char* region; bool ordered; };
  const Case cases[] = {{"prod", kUnitedKingdom, "europe-west1", true},
                        {"prod", kSingapore, "asia-southeast1", false},
                        {"staging", kSingapore, "asia-east1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.region);
    const std::string name = std::string("projects/") + kProject + "/locations/" + c.region + "/appliances/APP1";
    world().Reset([&](standin::State& state) {
      if (c.ordered) state.appliances[name] = {{"name", name}, {"sessionId", "S9"}, {"onlineEnabled", true}};
    });
    auto run = Start({std::string("--env=") + c.env});
    YesNo(*run, "Did you order the appliance through the Velmor Cloud Console?", true);
    Say(*run, "Enter the Appliance ID specified while ordering the appliance", "APP1");
    Pick(*run, "Please select the delivery location selected while ordering the appliance",
         "? Choose the delivery location", c.country);
    if (c.ordered) {
      // The order's provider-managed key is offered for keeping.
      ASSERT_TRUE(run->Expect("You selected to use a Velmor Managed Encryption Key during ordering."));
      ASSERT_TRUE(run->Expect(kYesNo));
      run->Type(kCtrlD);
      ASSERT_TRUE(run->Expect("Error: error selecting key: failed continue with selected VMEK: prompt failed ^D"));
    } else {
      ASSERT_TRUE(run->Expect("Could not fetch the information entered while ordering the appliance. \r\n"
                              "The following details will be required to continue\r\n\r\n"));
      ASSERT_TRUE(run->Expect("Please enter the session ID"));
      run->Type(kCtrlD);
      ASSERT_TRUE(run->Expect("Error: no session ID given: end of input")) << Plain(run->transcript());
    }
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_EQ(world().RequestLines(), std::vector<std::string>{"appliance GET /v1alpha1/" + name});
  }
}

TEST_F(DialogueTest, ExportOrderWithTheProviderKeyIsRefusedBeforeAnyStep) {
  // An export order without a customer key: every answer keeps what the order
  // says, which the flag checks would refuse.
  const std::string name = std::string("projects/") + kProject + "/locations/europe-west1/appliances/EXP2";
  world().Reset([&](standin::State& state) {
    state.appliances[name] = {{"name", name},
                              {"sessionId", "EXP2"},
                              {"onlineEnabled", false},
                              {"offlineExportFeature", {{"source", {{{"bucket", kExistingBucket}}}}}}};
  });
  auto run = Start({"--env=prod"});
  OpenOrder(*run, "EXP2");
  YesNo(*run, "You selected to use a Velmor Managed Encryption Key during ordering.", true);
  YesNo(*run, "You selected to use the following storage bucket and object prefix during ordering: landing-bucket",
        true);
  Say(*run, "Please enter the Velmor-managed Transfer Service Account", kTenantAgent);
  ASSERT_TRUE(run->Expect("\r\nError: cannot use VMEK with export session\r\n")) << Plain(run->transcript());
  EXPECT_EQ(run->Wait(), 1);
  EXPECT_EQ(world().RequestLines(), std::vector<std::string>{"appliance GET /v1alpha1/" + name});
  EXPECT_FALSE(HomeFileExists("EXP2-output.txt"));
}

// Each route through the questions without a console order ends in the
// requests and the summary of the flag run with the same choices: the three
// appliance types, an export session (no key type, bucket prefix or
// appliance type is asked: an export is offline), and the second KMS
// location, which no flag default gives.
TEST_F(DialogueTest, CompleteDialogueSendsWhatTheFlagRunSends) {
  struct Case {
    const char* type_flag;
    bool rudire, online, export_session;
    int kms_location;  // position in VELCTL_KMS_LOCATIONS
  };
  const char* const kKmsLocations[] = {"global", "us-east1"};
  const Case cases[] = {{"online", false, true, false, 0},
                        {"offline", false, false, false, 1},
                        {"edge", true, false, false, 1},
                        {"offline", false, false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type_flag) + (c.export_session ? " export" : "") + " key in " +
                 kKmsLocations[c.kms_location]);
    world().Reset();
    auto run = Start({});
    YesNo(*run, "Did you order the appliance through the Velmor Cloud Console?", false);
    Say(*run, "Please enter the session ID", "SESS1");
    YesNo(*run, "Is this an export session?", c.export_session);
    if (!c.export_session) Pick(*run, "Please select the encryption key type", "? Choose Key Type", 1);
    YesNo(*run, "Would you like to use an existing Velmor Cloud KMS key?", false);
    Pick(*run, "Please wait. Fetching the list of available KMS locations", "? Choose Key Ring Location",
         c.kms_location);
    if (c.export_session) {
      Pick(*run, "Please wait. Fetching the list of existing buckets", "? Choose Bucket", 0);
    } else {
      YesNo(*run, "Would you like to use an existing storage bucket where your data will arrive?", false);
      Say(*run, "Name your bucket. Pick a globally unique, permanent name.", "new-bucket-s1");
      Pick(*run, "Please wait. Fetching the list of available locations", "? Choose Cloud Storage Location", 0);
      Say(*run, "[Optional] Enter an object prefix or press enter to skip:", "in/");
      Pick(*run, "Please select the type of Appliance you ordered", "? Choose the type of Appliance", c.rudire ? 1 : 0);
      if (!c.rudire) YesNo(*run, "Did you order an appliance which has enabled connectivity?", c.online);
      if (c.online) YesNo(*run, "Would you like to setup your project and service accounts for using online transfer?", true);
    }
    if (!c.rudire) Say(*run, "Please enter the Velmor-managed Transfer Service Account", kTenantAgent);
    if (c.online || c.rudire) YesNo(*run, "Would you like to use an existing service account for online transfer?", false);
    if (c.rudire) {
      YesNo(*run, "Would you like to use an existing service account for Corvane cluster registration?", false);
    }
    ASSERT_EQ(run->Wait(), 0) << Plain(run->transcript());
    // The bucket list the export's question showed is the dialogue's own.
    std::vector<nlohmann::json> asked;
    const std::vector<nlohmann::json> all = world().Requests();
    const std::vector<std::string> lines = world().RequestLines();
    ASSERT_EQ(all.size(), lines.size());
    for (size_t i = 0; i < all.size(); ++i) {
      if (lines[i] != "storage GET /storage/v1/b") asked.push_back(all[i]);
    }
    EXPECT_EQ(all.size() - asked.size(), c.export_session ? 1u : 0u);
    const std::string summary = HomeFile("SESS1-output.txt");
    ASSERT_FALSE(summary.empty());
    EXPECT_NE(Plain(run->transcript()).find(summary + "\n"), std::string::npos);

    world().Reset();
    std::vector<std::string> flags = {"--session_id=SESS1", "--create_new_cmek",
                                      std::string("--create_kms_loc=") + kKmsLocations[c.kms_location],
                                      std::string("--appliance_type=") + c.type_flag};
    if (c.export_session) {
      flags.push_back("--export_session");
      flags.push_back(std::string("--existing_bucket_name=") + kExistingBucket);
    } else {
      flags.insert(flags.end(),
                   {"--create_bucket_name=new-bucket-s1", "--create_bucket_loc=us-central1", "--object_prefix=in/"});
    }
    if (!c.rudire) flags.push_back(std::string("--tenant_rvxp_p4sa=") + kTenantAgent);
    const RunResult flagged = RunFlags(flags);
    ASSERT_EQ(flagged.status, 0) << flagged.out;
    const std::vector<nlohmann::json> given = world().Requests();
    ASSERT_EQ(asked.size(), given.size());
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], given[i]) << i;
    EXPECT_EQ(HomeFile("SESS1-output.txt"), summary);
  }
}

// Key rings with decryption keys at "global" only; the key has two enabled
// versions.
void SeedKeys(standin::State& state) {
  const std::string ring = std::string("projects/") + kProject + "/locations/global/keyRings/ring1";
  const nlohmann::json seed = {
      {"key_rings", {{{"name", ring}}}},
      {"crypto_keys",
       {{{"name", ring + "/cryptoKeys/key1"}, {"purpose", "ASYMMETRIC_DECRYPT"},
         {"algorithm", "RSA_DECRYPT_OAEP_4096_SHA256"}}}},
      {"key_versions",
       {{{"name", ring + "/cryptoKeys/key1/cryptoKeyVersions/1"}, {"state", "ENABLED"}},
        {{"name", ring + "/cryptoKeys/key1/cryptoKeyVersions/2"}, {"state", "ENABLED"}}}}};
  auto keys = standin::ParseState(seed.dump());
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  state.key_rings = keys->key_rings;
  state.keys = keys->keys;
  state.versions = keys->versions;
}

TEST_F(DialogueTest, ExistingKeyBucketAndAccountAreChosenFromTheirLists) {
  world().Reset(SeedKeys);
  auto run = Start({});
  YesNo(*run, "Did you order the appliance through the Velmor Cloud Console?", false);
  Say(*run, "Please enter the session ID", "SESS2");
  YesNo(*run, "Is this an export session?", false);
  Pick(*run, "Please select the encryption key type", "? Choose Key Type", 1);
  YesNo(*run, "Would you like to use an existing Velmor Cloud KMS key?", true);
  // us-east1 holds no ring: the same locations are offered again.
  Pick(*run, "Please wait. Fetching the list of available KMS locations", "? Choose Key Ring Location", 1);
  Pick(*run, "No suitable keys are available at loc: us-east1\r\n", "? Choose Key Ring Location", 0);
  Pick(*run, "Choose Key Ring Location: global", "? Choose Key Ring", 0);
  Pick(*run, "/keyRings/ring1\r\n", "? Choose Key", 0);
  // Newest first: "2", then "1".
  Pick(*run, "/cryptoKeys/key1\r\n", "? Choose Key Version", 1);
  YesNo(*run, "Would you like to use an existing storage bucket where your data will arrive?", true);
  Pick(*run, "Please wait. Fetching the list of existing buckets", "? Choose Bucket", 0);
  Say(*run, "[Optional] Enter an object prefix or press enter to skip:", "");
  Pick(*run, "Please select the type of Appliance you ordered", "? Choose the type of Appliance", 1);
  YesNo(*run, "Would you like to use an existing service account for online transfer?", true);
  Say(*run, "Please enter the email of the existing service account which you would like to use for online transfer:",
      kDeployer);
  YesNo(*run, "Would you like to use an existing service account for Corvane cluster registration?", true);
  Say(*run, "Please enter the email of the existing service account which you would like to use for Corvane cluster "
            "registration:",
      "nobody@cust-proj.iam.velmorserviceaccount.com");
  ASSERT_TRUE(run->Expect("\r\nError: error selecting corvane registration service account: service account "
                          "\"nobody@cust-proj.iam.velmorserviceaccount.com\" not found in project \"cust-proj\", "
                          "error: "))
      << Plain(run->transcript());
  EXPECT_EQ(run->Wait(), 1);
  for (const char* chosen : {"Choose Key Version: 1\r\n", "Choose Bucket: landing-bucket\r\n"}) {
    EXPECT_NE(run->transcript().find(chosen), std::string::npos) << chosen;
  }
  bool looked_up = false;
  for (const std::string& line : LogLines()) {
    looked_up |= LineText(line).starts_with(
        "INFO Service account not found in project ### serviceaccount=nobody@cust-proj.iam.velmorserviceaccount.com, "
        "project=cust-proj, error=");
  }
  EXPECT_TRUE(looked_up);
  // Listings only: nothing was created.
  for (const std::string& request : world().RequestLines()) {
    EXPECT_TRUE(request.starts_with("kms List") || request.starts_with("storage GET") ||
                request.starts_with("iam GET"))
        << request;
  }
}

TEST_F(DialogueTest, WithoutATerminalTheListsAreNumberedLines) {
  const RunResult r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Did you order the appliance through the Velmor Cloud Console?\n"
                       "Choose Yes or No:\n  1) Yes\n  2) No\nEnter a number: \n"
                       "\nError: failed prompt cloud console order: prompt failed ^D\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

// An import order with a destination prefix, turned into an export: the
// customer declines the order's key and bucket and picks the source bucket.
// An export has no prefix; the order's must not reach the summary.
TEST_F(DialogueTest, ExportChosenOverAnImportOrderLeavesItsPrefixBehind) {
  const std::string name = std::string("projects/") + kProject + "/locations/europe-west1/appliances/IMP1";
  world().Reset([&](standin::State& state) {
    state.appliances[name] = {
        {"name", name},
        {"sessionId", "IMP1"},
        {"onlineEnabled", false},
        {"offlineImportFeature",
         {{"destination", {{"outputBucket", kExistingBucket}, {"outputPath", "in/"}}}, {"stsAccount", kTenantAgent}}}};
  });
  auto run = Start({"--env=prod"});
  OpenOrder(*run, "IMP1");
  YesNo(*run, "You selected to use a Velmor Managed Encryption Key during ordering.", false);
  YesNo(*run, "Is this an export session?", true);
  YesNo(*run, "Would you like to use an existing Velmor Cloud KMS key?", false);
  Pick(*run, "Please wait. Fetching the list of available KMS locations", "? Choose Key Ring Location", 0);
  YesNo(*run, "You selected to use the following storage bucket and object prefix during ordering: landing-bucket, "
              "\"in/\"",
        false);
  Pick(*run, "Please wait. Fetching the list of existing buckets", "? Choose Bucket", 0);
  ASSERT_EQ(run->Wait(), 0) << Plain(run->transcript());
  const std::string summary = HomeFile("IMP1-output.txt");
  EXPECT_TRUE(summary.ends_with("Velmor Cloud Storage Source Bucket Name:\nlanding-bucket\n\n"
                                "Velmor Cloud Storage Source Object Bucket Prefix (optional):\n\n"))
      << summary;
}

}  // namespace
}  // namespace e2e
