// The interactive mode of the prendix binary end to end: a customer's dialogue
// typed on a pseudo-terminal against the cloud and velctl stand-ins, and the
// plain line mode without a terminal.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/format.h"
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"
#include "offline/customer_onboard/prendix/e2e_interactive/pty_run.h"

namespace e2e {
namespace {

constexpr char kYesNo[] = "? Choose Yes or No";
// The line that follows a Yes chosen.
constexpr char kYesNoChosen[] = "Choose Yes or No: Yes\r\n";
// Positions in the sorted delivery-country list.
constexpr int kSingapore = 28;
constexpr int kUnitedKingdom = 34;

// The questions (their first words) and the lists under them.
constexpr char kConsoleQ[] = "Did you order the appliance through the Velmor Cloud Console?";
constexpr char kApplianceIdQ[] = "Enter the Appliance ID specified while ordering the appliance";
constexpr char kCountryQ[] = "Please select the delivery location selected while ordering the appliance";
constexpr char kCountryList[] = "? Choose the delivery location";
constexpr char kSessionQ[] = "Please enter the session ID";
constexpr char kKeepProviderKeyQ[] = "You selected to use a Velmor Managed Encryption Key during ordering.";
constexpr char kKeepKeyQ[] = "You selected to use the following key during ordering: ";
constexpr char kExportQ[] = "Is this an export session?";
constexpr char kKeyTypeQ[] = "Please select the encryption key type";
constexpr char kKeyTypeList[] = "? Choose Key Type";
constexpr char kExistingKeyQ[] = "Would you like to use an existing Velmor Cloud KMS key?";
constexpr char kKmsLocationsQ[] = "Please wait. Fetching the list of available KMS locations";
constexpr char kKmsLocationList[] = "? Choose Key Ring Location: ";
constexpr char kNoKeysAtQ[] = "No suitable keys are available at loc: ";
constexpr char kRingList[] = "? Choose Key Ring: ";
constexpr char kKeyList[] = "? Choose Key: ";
constexpr char kVersionList[] = "? Choose Key Version: ";
constexpr char kKeepBucketQ[] = "You selected to use the following storage bucket and object prefix during ordering: ";
constexpr char kExistingBucketQ[] = "Would you like to use an existing storage bucket where your data will arrive?";
constexpr char kBucketsQ[] = "Please wait. Fetching the list of existing buckets";
constexpr char kBucketList[] = "? Choose Bucket";
constexpr char kBucketNameQ[] = "Name your bucket. Pick a globally unique, permanent name.";
constexpr char kBucketLocationsQ[] = "Please wait. Fetching the list of available locations";
constexpr char kBucketLocationList[] = "? Choose Cloud Storage Location";
constexpr char kPrefixQ[] = "[Optional] Enter an object prefix or press enter to skip:";
constexpr char kTypeQ[] = "Please select the type of Appliance you ordered";
constexpr char kTypeList[] = "? Choose the type of Appliance";
constexpr char kEnabledQ[] = "Did you order an appliance which has enabled connectivity?";
constexpr char kOnlineQ[] = "Would you like to setup your project and service accounts for using online transfer?";
constexpr char kTenantQ[] = "Please enter the Velmor-managed Transfer Service Account";
constexpr char kOnlineAccountQ[] = "Would you like to use an existing service account for online transfer?";
constexpr char kOnlineAccountEmailQ[] =
    "Please enter the email of the existing service account which you would like to use for online transfer:";
constexpr char kRegistrationAccountQ[] =
    "Would you like to use an existing service account for Corvane cluster registration?";
constexpr char kRegistrationAccountEmailQ[] =
    "Please enter the email of the existing service account which you would like to use for Corvane cluster "
    "registration:";
// Positions in the bucket-location list: the velctl stand-in's two regions,
// then the fixed names.
constexpr int kBucketLocationEu = 3;

// What the complete dialogues choose from, besides the seed's bucket and
// deployer account: ring0 with key0, and after it ring1 with key1 (versions
// 3, 2 and 1 enabled) and key3 (its one version disabled), a second bucket, a
// registration account, and the console orders.
const std::string kFirstRing = std::string("projects/") + kProject + "/locations/global/keyRings/ring0";
const std::string kSeedRing = std::string("projects/") + kProject + "/locations/global/keyRings/ring1";
const std::string kKeyWithoutVersion = kSeedRing + "/cryptoKeys/key3";
constexpr char kSpareBucket[] = "spare-bucket";
constexpr char kRegistrar[] = "corvane-reg@cust-proj.iam.velmorserviceaccount.com";
// Outside text with a colour change, a bell and a line feed.
constexpr char kControls[] = "\x1b[31m\a\nforged";

std::string OrderName(const std::string& id) {
  return std::string("projects/") + kProject + "/locations/europe-west1/appliances/" + id;
}

void SeedRoutes(standin::State& s) {
  SeedDecryptKey(s, kFirstRing, kFirstRing + "/cryptoKeys/key0", {{"1", true}});
  SeedDecryptKey(s, kSeedRing, kKey, {{"1", true}, {"2", true}, {"3", true}});
  SeedDecryptKey(s, kSeedRing, kKeyWithoutVersion, {{"1", false}});
  standin::Bucket spare = s.buckets.at(kExistingBucket);
  spare.name = kSpareBucket;
  s.buckets[spare.name] = spare;
  s.accounts[kRegistrar] = {kRegistrar, kProject, "", "9001"};
  auto order = [&](const std::string& id, nlohmann::json fields) {
    fields["name"] = OrderName(id);
    s.appliances[OrderName(id)] = std::move(fields);
  };
  const nlohmann::json import_in = {
      {"destination", {{"outputBucket", kExistingBucket}, {"outputPath", "in/"}}}, {"stsAccount", kTenantAgent}};
  // Online, the customer's key, a bucket with a prefix, the tenant's agent.
  order("ORD1", {{"sessionId", "ORD1"}, {"onlineEnabled", true}, {"customerManagedKey", kVersion},
                 {"offlineImportFeature", import_in}});
  // Rudire, the provider's key, a bucket with a prefix.
  order("ORDR", {{"sessionId", "ORDR"}, {"model", "FA_STORAGE_7"},
                 {"offlineImportFeature", {{"destination", {{"outputBucket", kExistingBucket}, {"outputPath", "in/"}}}}}});
  // Offline import, the provider's key.
  order("IMP1", {{"sessionId", "IMP1"}, {"onlineEnabled", false}, {"offlineImportFeature", import_in}});
  // Export with the provider's key, which the checks refuse.
  order("EXP2", {{"sessionId", "EXP2"}, {"onlineEnabled", false},
                 {"offlineExportFeature", {{"source", {{{"bucket", kExistingBucket}}}}}}});
  // A session ID that would put the summary outside HOME.
  order("OUT1", {{"sessionId", "../outside"}, {"onlineEnabled", false}, {"offlineImportFeature", import_in}});
  // Key path, bucket and prefix holding control characters.
  order("ESC1", {{"sessionId", "ESC1"}, {"onlineEnabled", false},
                 {"customerManagedKey", kSeedRing + "/cryptoKeys/k" + kControls + "/cryptoKeyVersions/1"},
                 {"offlineImportFeature",
                  {{"destination", {{"outputBucket", std::string("bkt") + kControls},
                                    {"outputPath", std::string("in") + kControls}}}}}});
}

std::string Program() {
  const char* dir = std::getenv("PRENDIX_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/offline/customer_onboard/prendix/prendix";
}

// Line ends as a terminal shows them, back to line feeds.
std::string Plain(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// One answer of a scripted dialogue: wait for `question`, then choose the
// item `index` rows down in the list headed `list`, or, without a list, type
// `text` and Enter.
struct Step {
  std::string question;
  std::string list;
  int index = 0;
  std::string text;
};
Step Yes(std::string question) { return {std::move(question), kYesNo, 0, ""}; }
Step No(std::string question) { return {std::move(question), kYesNo, 1, ""}; }
Step Picked(std::string question, std::string list, int index) {
  return {std::move(question), std::move(list), index, ""};
}
Step Typed(std::string question, std::string text) { return {std::move(question), "", 0, std::move(text)}; }
// The appliance was ordered in the console as `id`, delivered in the United
// Kingdom.
std::vector<Step> Ordered(const std::string& id) {
  return {Yes(kConsoleQ), Typed(kApplianceIdQ, id), Picked(kCountryQ, kCountryList, kUnitedKingdom)};
}
template <typename T>
std::vector<T> Then(std::vector<T> first, const std::vector<T>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The request that looks up the account `address`.
std::string Lookup(const std::string& address) {
  const size_t at = address.find('@');
  return "iam GET /v1/projects/-/serviceAccounts/" + address.substr(0, at) + "%40" + address.substr(at + 1);
}

// What the requests created, as "bucket NAME", "ring ID", "key ID", "version
// of KEY" and "account ID".
std::vector<std::string> Created(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> made;
  for (const nlohmann::json& r : requests) {
    const std::string call = r.value("service", "") + " " + r.value("method", "");
    const std::string path = r.value("path", "");
    const nlohmann::json body = r.contains("body") && r["body"].is_object() ? r["body"] : nlohmann::json::object();
    if (call == "storage POST" && path == "/storage/v1/b") made.push_back("bucket " + body.value("name", ""));
    if (call == "kms CreateKeyRing") made.push_back("ring " + body.value("key_ring_id", ""));
    if (call == "kms CreateCryptoKey") made.push_back("key " + body.value("crypto_key_id", ""));
    if (call == "kms CreateCryptoKeyVersion") made.push_back("version of " + path.substr(path.rfind('/') + 1));
    if (call == "iam POST" && path.ends_with("/serviceAccounts")) made.push_back("account " + body.value("accountId", ""));
  }
  return made;
}

// A complete dialogue and the flag run that makes the same choices.
struct Route {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> flags;
  std::string session;
  // The dialogue's own requests (the order, the lists, the accounts looked
  // up), which come before those of the flag run.
  std::vector<std::string> reads;
  // Created(): nothing where an existing thing was chosen.
  std::vector<std::string> created;
  // Who holds roles where at the end (Granted()).
  std::vector<std::string> granted;
};

class DialogueTest : public RunTest {
 protected:
  // `extra_env` entries are added to the run's environment.
  std::unique_ptr<PtyRun> Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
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
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<PtyRun>(Program(), args, env);
  }

  // Waits for `question`, then for the list under it, and chooses `index`.
  // After a failed wait (in this route) nothing more is answered.
  void Pick(PtyRun& run, const std::string& question, const std::string& list, int index) {
    if (Failed()) return;
    ASSERT_TRUE(run.Expect(question)) << question << "\n" << Plain(run.transcript());
    ASSERT_TRUE(run.Expect(list)) << list << "\n" << Plain(run.transcript());
    run.Choose(index);
  }
  void YesNo(PtyRun& run, const std::string& question, bool yes) { Pick(run, question, kYesNo, yes ? 0 : 1); }
  // Waits for `question` and types a line.
  void Say(PtyRun& run, const std::string& question, const std::string& answer) {
    if (Failed()) return;
    ASSERT_TRUE(run.Expect(question)) << question << "\n" << Plain(run.transcript());
    run.Type(answer + kEnter);
  }
  // Says the appliance was ordered in the console and names the order `id`,
  // delivered in the United Kingdom.
  void OpenOrder(PtyRun& run, const std::string& id) { Answer(run, Ordered(id)); }
  void Answer(PtyRun& run, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.list.empty()) {
        Say(run, step.question, step.text);
      } else {
        Pick(run, step.question, step.list, step.index);
      }
    }
  }

  // Whether an assertion failed fatally since the current route began (since
  // the test began outside a route): a route's failure leaves the next route
  // its answers.
  bool Failed() const {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = route_from_; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).fatally_failed()) return true;
    }
    return false;
  }
  // Failed() looks at what comes after this.
  void BeginRoute() {
    route_from_ = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  // Who holds roles where in the stand-in: "bucket NAME ADDRESS", "key ID
  // ADDRESS" or "project ID ADDRESS", each address cut after its project
  // ("agent@tenant-proj"); the seed's owner left out.
  std::vector<std::string> Granted() {
    std::set<std::string> held;
    world().Inspect([&](const standin::State& s) {
      auto add = [&](const std::string& where, const standin::Policy& policy) {
        for (const standin::Binding& binding : policy.bindings) {
          if (binding.role == "roles/owner") continue;
          for (const std::string& member : binding.members) {
            if (!member.starts_with("serviceAccount:")) continue;
            const std::string address = member.substr(member.find(':') + 1);
            held.insert(where + " " + address.substr(0, address.find('.', address.find('@'))));
          }
        }
      };
      for (const auto& [name, bucket] : s.buckets) add("bucket " + name, bucket.policy);
      for (const auto& [name, key] : s.keys) add("key " + name.substr(name.rfind('/') + 1), key.policy);
      for (const auto& [id, project] : s.projects) add("project " + id, project.policy);
    });
    return {held.begin(), held.end()};
  }

  // Answers the route's dialogue to the end; then checks what it created and
  // granted, and that after its own reads it sent exactly the requests of the
  // flag run with the same choices and wrote the same summary, which it also
  // printed.
  void ExpectRoute(const Route& route) {
    SCOPED_TRACE(route.name);
    BeginRoute();
    world().Reset(SeedRoutes);
    auto run = Start({});
    Answer(*run, route.steps);
    if (Failed()) return;
    ASSERT_EQ(run->Wait(), 0) << Plain(run->transcript());
    const std::vector<nlohmann::json> asked = world().Requests();
    const std::vector<std::string> lines = world().RequestLines();
    EXPECT_EQ(Created(asked), route.created) << Joined(lines);
    EXPECT_EQ(Granted(), Sorted(route.granted));
    const std::string summary = HomeFile(route.session + "-output.txt");
    ASSERT_FALSE(summary.empty());
    EXPECT_NE(Plain(run->transcript()).find(summary + "\n"), std::string::npos);

    world().Reset(SeedRoutes);
    const RunResult flagged = RunFlags(route.flags);
    ASSERT_EQ(flagged.status, 0) << flagged.out;
    const std::vector<nlohmann::json> given = world().Requests();
    const size_t own = route.reads.size();
    ASSERT_EQ(asked.size(), own + given.size()) << Joined(lines) << "flag run:\n" << Joined(world().RequestLines());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + own), route.reads) << Joined(lines);
    for (size_t i = 0; i < given.size(); ++i) EXPECT_EQ(asked[own + i], given[i]) << i;
    EXPECT_EQ(HomeFile(route.session + "-output.txt"), summary);
  }

 private:
  int route_from_ = 0;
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
      if (c.ordered) state.appliances[name] = {{"name", name}, {"sessionId", "SESS9"}, {"onlineEnabled", true}};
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
      // Why, as the service said it.
      ASSERT_TRUE(run->Expect(std::string("Reason: error in fetching appliance resource: velmorapi: Error 404: "
                                          "Resource '") +
                              name + "' was not found, notFound\r\n\r\n"))
          << Plain(run->transcript());
      ASSERT_TRUE(run->Expect("Please enter the session ID"));
      run->Type(kCtrlD);
      ASSERT_TRUE(run->Expect("Error: no session ID given: end of input")) << Plain(run->transcript());
    }
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_EQ(world().RequestLines(), std::vector<std::string>{"appliance GET /v1alpha1/" + name});
  }
}

// The run's checks hold for settings from the dialogue as for flags: what
// an order gives, and the session ID with the appliance account's address
// made from it, are checked before the key's questions; the rest once the
// questions end. Either way the run ends with the check's error, having
// written nothing (the only requests are the dialogue's reads: a key without
// an enabled version gets none during the questions) and no summary, in HOME
// or beside it.
TEST_F(DialogueTest, SettingsTheChecksRefuseEndTheRunBeforeAnyWrite) {
  struct Case {
    const char* id;
    std::vector<Step> steps;
    std::vector<std::string> reads;
    const char* error;
  };
  const Case cases[] = {
      // Every answer keeps what an export order without a customer key says.
      {"EXP2",
       Then(Ordered("EXP2"),
            {Yes(kKeepProviderKeyQ), Yes(std::string(kKeepBucketQ) + kExistingBucket), Typed(kTenantQ, kTenantAgent)}),
       {"appliance GET /v1alpha1/" + OrderName("EXP2")},
       "cannot use VMEK with export session"},
      // Refused as soon as the order is read: no question of the key follows.
      {"OUT1", Ordered("OUT1"), {"appliance GET /v1alpha1/" + OrderName("OUT1")},
       "invalid session ID \"../outside\": it names the summary file and cannot contain \"/\" or a NUL byte"},
      {"typed session ID", {No(kConsoleQ), Typed(kSessionQ, "../typed")}, {},
       "invalid session ID \"../typed\": it names the summary file and cannot contain \"/\" or a NUL byte"},
      // A pasted zero-width space: the appliance account's address made from
      // the session ID is refused before the key's questions.
      {"typed session ID with a zero-width space", {No(kConsoleQ), Typed(kSessionQ, "SZ\u200bW1")}, {},
       "invalid appliance service account address (from the session ID and --sa_project) "
       "\"la-sz\\u200bw1@rezeza-appliance-taviko.iam.velmorserviceaccount.com\": it is not one service-account "
       "address (exactly one \"@\" with text on both sides, no white space, no control character, no invisible "
       "character, no non-character)"},
      // The key chosen has no enabled version: nothing is made while later
      // answers are still to come, and one of them is refused.
      {"key without an enabled version, then a refused answer",
       {No(kConsoleQ), Typed(kSessionQ, "SB2"), No(kExportQ), Picked(kKeyTypeQ, kKeyTypeList, 1), Yes(kExistingKeyQ),
        Picked(kKmsLocationsQ, kKmsLocationList, 0), Picked("Choose Key Ring Location: global\r\n", kRingList, 1),
        Picked("Choose Key Ring: " + kSeedRing, kKeyList, 1), Yes(kExistingBucketQ), Picked(kBucketsQ, kBucketList, 0),
        Typed(kPrefixQ, "in\xff"), Picked(kTypeQ, kTypeList, 0), No(kEnabledQ), Typed(kTenantQ, kTenantAgent)},
       {"kms ListKeyRings projects/cust-proj/locations/global", "kms ListCryptoKeys " + kFirstRing,
        "kms ListCryptoKeys " + kSeedRing, "kms ListCryptoKeys " + kSeedRing,
        "kms ListCryptoKeyVersions " + kKeyWithoutVersion, "storage GET /storage/v1/b"},
       "invalid object prefix \"in\\xff\": it is not valid UTF-8 text"},
      // A transfer account that is no address is refused as it is typed and
      // asked again; end of input then ends the run.
      {"typed transfer account",
       {No(kConsoleQ), Typed(kSessionQ, "SB1"), No(kExportQ), Picked(kKeyTypeQ, kKeyTypeList, 1), No(kExistingKeyQ),
        Picked(kKmsLocationsQ, kKmsLocationList, 0), No(kExistingBucketQ), Typed(kBucketNameQ, "new-bucket-b1"),
        Picked(kBucketLocationsQ, kBucketLocationList, 0), Typed(kPrefixQ, "in/"), Picked(kTypeQ, kTypeList, 0),
        No(kEnabledQ), Typed(kTenantQ, "agent-of-the-tenant"),
        Typed("\"agent-of-the-tenant\" was not taken: it is not one service-account address (one \"@\" with text on "
              "both sides, visible characters only).\r\n" +
                  std::string(kTenantQ),
              kCtrlD)},
       {},
       "no transfer service account given: end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    BeginRoute();
    // HOME one level down in a directory of the case's own: a summary that
    // escaped it would land beside it.
    const std::string own = scratch_ + "/" + std::to_string(&c - cases);
    home_ = own + "/home";
    std::filesystem::create_directories(home_);
    world().Reset(SeedRoutes);
    auto run = Start({});
    Answer(*run, c.steps);
    if (Failed()) continue;
    EXPECT_TRUE(run->Expect(std::string("\r\nError: ") + c.error + "\r\n")) << Plain(run->transcript());
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_EQ(world().RequestLines(), c.reads);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(own)) {
      EXPECT_FALSE(entry.path().string().ends_with("-output.txt")) << entry.path();
    }
  }
}

// Each answer of the questions, followed to the end of the run: every route
// ends in the requests and the summary of the flag run with the same choices,
// after the dialogue's own reads; what it created and granted is spelt out.
// Without a console order: the three appliance types; an export session (no
// key type, bucket prefix or appliance type is asked: an export is offline);
// a new key at either KMS location, which no flag default gives; an existing
// key chosen from each of its lists, after a location without a ring;
// existing and new accounts.
TEST_F(DialogueTest, CompleteDialogueSendsWhatTheFlagRunSends) {
  const std::string tenant = std::string("--tenant_rvxp_p4sa=") + kTenantAgent;
  const std::string appliance = "la-sess1@rezeza-appliance-taviko";
  const std::vector<std::string> new_key_new_bucket = {
      "--session_id=SESS1", "--create_new_cmek", "--create_bucket_name=new-bucket-s1",
      "--create_bucket_loc=us-central1", "--object_prefix=in/"};
  auto typed_session = [](const std::string& session) { return std::vector<Step>{No(kConsoleQ), Typed(kSessionQ, session)}; };
  auto new_key = [](int location) {
    return std::vector<Step>{Picked(kKeyTypeQ, kKeyTypeList, 1), No(kExistingKeyQ),
                             Picked(kKmsLocationsQ, kKmsLocationList, location)};
  };
  const std::vector<Step> new_bucket = {No(kExistingBucketQ), Typed(kBucketNameQ, "new-bucket-s1"),
                                        Picked(kBucketLocationsQ, kBucketLocationList, 0), Typed(kPrefixQ, "in/")};
  const Route routes[] = {
      {"enabled, new key, bucket and online account",
       Then(typed_session("SESS1"),
            Then(Then({No(kExportQ)}, new_key(0)),
                 Then(new_bucket, {Picked(kTypeQ, kTypeList, 0), Yes(kEnabledQ), Yes(kOnlineQ),
                                   Typed(kTenantQ, kTenantAgent), No(kOnlineAccountQ)}))),
       Then(new_key_new_bucket, {"--create_kms_loc=global", "--appliance_type=online", tenant}),
       "SESS1",
       {},
       {"bucket new-bucket-s1", "ring LA-SESS1-ring", "key LA-SESS1-key", "account la-sess1"},
       {"key LA-SESS1-key " + appliance, "bucket new-bucket-s1 " + appliance, "bucket new-bucket-s1 agent@tenant-proj",
        "bucket new-bucket-s1 la-sess1@cust-proj", "bucket new-bucket-s1 project-4242@storage-transfer-service",
        "project cust-proj project-4242@storage-transfer-service", "project cust-proj la-sess1@cust-proj"}},
      {"disabled (Rezeza without connectivity), new key at the second location",
       Then(typed_session("SESS1"),
            Then(Then({No(kExportQ)}, new_key(1)),
                 Then(new_bucket, {Picked(kTypeQ, kTypeList, 0), No(kEnabledQ), Typed(kTenantQ, kTenantAgent)}))),
       Then(new_key_new_bucket, {"--create_kms_loc=us-east1", "--appliance_type=offline", tenant}),
       "SESS1",
       {},
       {"bucket new-bucket-s1", "ring LA-SESS1-ring", "key LA-SESS1-key"},
       {"key LA-SESS1-key " + appliance, "bucket new-bucket-s1 " + appliance, "bucket new-bucket-s1 agent@tenant-proj"}},
      {"Rudire, new key and both new accounts",
       Then(typed_session("SESS1"),
            Then(Then({No(kExportQ)}, new_key(1)),
                 Then(new_bucket, {Picked(kTypeQ, kTypeList, 1), No(kOnlineAccountQ), No(kRegistrationAccountQ)}))),
       Then(new_key_new_bucket, {"--create_kms_loc=us-east1", "--appliance_type=edge"}),
       "SESS1",
       {},
       {"bucket new-bucket-s1", "ring LA-SESS1-ring", "key LA-SESS1-key", "account la-sess1", "account vke-register-sa"},
       {"key LA-SESS1-key " + appliance, "bucket new-bucket-s1 la-sess1@cust-proj",
        "bucket new-bucket-s1 project-4242@storage-transfer-service",
        "project cust-proj project-4242@storage-transfer-service", "project cust-proj la-sess1@cust-proj",
        "project cust-proj vke-register-sa@cust-proj"}},
      {"export, new key, the bucket listed",
       Then(typed_session("SESS1"),
            {Yes(kExportQ), No(kExistingKeyQ), Picked(kKmsLocationsQ, kKmsLocationList, 1),
             Picked(kBucketsQ, kBucketList, 0), Typed(kTenantQ, kTenantAgent)}),
       {"--session_id=SESS1", "--create_new_cmek", "--create_kms_loc=us-east1", "--appliance_type=offline", tenant,
        "--export_session", std::string("--existing_bucket_name=") + kExistingBucket},
       "SESS1",
       {"storage GET /storage/v1/b"},
       {"ring LA-SESS1-ring", "key LA-SESS1-key"},
       {"key LA-SESS1-key " + appliance, "bucket landing-bucket " + appliance, "bucket landing-bucket agent@tenant-proj"}},
      {"Rudire, existing key, bucket and online account, new registration account",
       Then(typed_session("SA1"),
            {No(kExportQ), Picked(kKeyTypeQ, kKeyTypeList, 1), Yes(kExistingKeyQ),
             // us-east1 holds no ring: an existing key still? Yes: the same
             // locations are offered again.
             Picked(kKmsLocationsQ, kKmsLocationList, 1), Yes(std::string(kNoKeysAtQ) + "us-east1\r\n" + kExistingKeyQ),
             Picked(kYesNoChosen, kKmsLocationList, 0),
             Picked("Choose Key Ring Location: global\r\n", kRingList, 1), Picked("Choose Key Ring: " + kSeedRing, kKeyList, 0),
             // Newest first: 3, 2, 1.
             Picked(std::string("Choose Key: ") + kKey + "\r\n", kVersionList, 1), Yes(kExistingBucketQ),
             Picked(kBucketsQ, kBucketList, 0), Typed(kPrefixQ, "pre/"), Picked(kTypeQ, kTypeList, 1),
             Yes(kOnlineAccountQ), Typed(kOnlineAccountEmailQ, kDeployer), No(kRegistrationAccountQ)}),
       {"--session_id=SA1", std::string("--existing_key_path=") + kKey + "/cryptoKeyVersions/2",
        std::string("--existing_bucket_name=") + kExistingBucket, "--object_prefix=pre/", "--appliance_type=edge",
        std::string("--existing_customer_sa=") + kDeployer},
       "SA1",
       {"kms ListKeyRings projects/cust-proj/locations/us-east1", "kms ListKeyRings projects/cust-proj/locations/global",
        "kms ListCryptoKeys " + kFirstRing, "kms ListCryptoKeys " + kSeedRing, "kms ListCryptoKeys " + kSeedRing, std::string("kms ListCryptoKeyVersions ") + kKey,
        "storage GET /storage/v1/b", Lookup(kDeployer)},
       {"account vke-register-sa"},
       {"key key1 la-sa1@rezeza-appliance-taviko", "bucket landing-bucket deployer@cust-proj",
        "bucket landing-bucket project-4242@storage-transfer-service",
        "project cust-proj project-4242@storage-transfer-service", "project cust-proj deployer@cust-proj",
        "project cust-proj vke-register-sa@cust-proj"}},
  };
  for (const Route& route : routes) ExpectRoute(route);
}

// A key chosen without an enabled version gets its version in the setup,
// once every answer is in and every check has passed: the questions list it,
// the checks read the bucket and the key, and the resource step makes the
// version and says so; the appliance is granted roles on that key.
TEST_F(DialogueTest, KeyWithoutAnEnabledVersionGetsOneInTheSetup) {
  world().Reset(SeedRoutes);
  auto run = Start({});
  Answer(*run, {No(kConsoleQ), Typed(kSessionQ, "SE1"), Yes(kExportQ), Yes(kExistingKeyQ),
                Picked(kKmsLocationsQ, kKmsLocationList, 0), Picked("Choose Key Ring Location: global\r\n", kRingList, 1),
                Picked("Choose Key Ring: " + kSeedRing, kKeyList, 1), Picked(kBucketsQ, kBucketList, 0)});
  if (Failed()) return;
  // Nothing is made before the last answer.
  ASSERT_TRUE(run->Expect(kTenantQ)) << Plain(run->transcript());
  EXPECT_EQ(run->transcript().find("Created key version"), std::string::npos) << Plain(run->transcript());
  run->Type(std::string(kTenantAgent) + kEnter);
  const std::string version = kKeyWithoutVersion + "/cryptoKeyVersions/2";
  ASSERT_TRUE(run->Expect("\r\nCreated key version " + version)) << Plain(run->transcript());
  ASSERT_EQ(run->Wait(), 0) << Plain(run->transcript());
  const std::vector<std::string> key_grant = {"kms GetIamPolicy " + kKeyWithoutVersion,
                                              "kms SetIamPolicy " + kKeyWithoutVersion};
  std::vector<std::string> want = {"kms ListKeyRings projects/cust-proj/locations/global",
                                   "kms ListCryptoKeys " + kFirstRing,
                                   "kms ListCryptoKeys " + kSeedRing,
                                   "kms ListCryptoKeys " + kSeedRing,
                                   "kms ListCryptoKeyVersions " + kKeyWithoutVersion,
                                   "storage GET /storage/v1/b",
                                   std::string("storage GET /storage/v1/b/") + kExistingBucket,
                                   "kms GetCryptoKey " + kKeyWithoutVersion,
                                   "kms ListCryptoKeyVersions " + kKeyWithoutVersion,
                                   "kms CreateCryptoKeyVersion " + kKeyWithoutVersion,
                                   "kms GetIamPolicy " + kKeyWithoutVersion,
                                   "kms SetIamPolicy " + kKeyWithoutVersion};
  for (int i = 0; i < 2; ++i) {
    want.push_back(std::string("storage GET /storage/v1/b/") + kExistingBucket + "/iam");
    want.push_back(std::string("storage PUT /storage/v1/b/") + kExistingBucket + "/iam");
  }
  EXPECT_EQ(world().RequestLines(), want);
  EXPECT_EQ(Created(world().Requests()), std::vector<std::string>{"version of key3"});
  EXPECT_EQ(Granted(), Sorted({"key key3 la-se1@rezeza-appliance-taviko", "bucket landing-bucket la-se1@rezeza-appliance-taviko",
                               "bucket landing-bucket agent@tenant-proj"}));
  EXPECT_NE(HomeFile("SE1-output.txt").find(version), std::string::npos) << HomeFile("SE1-output.txt");
  // The settings record names the key chosen, in its usual form.
  bool recorded = false;
  for (const std::string& line : LogLines()) {
    recorded |= LineText(line) == "INFO User input ### obj=&{SE1 Rezeza Appliance with Disabled connectivity " +
                                      std::string(kExistingBucket) + "    " + kKeyWithoutVersion + " false  false  " +
                                      kTenantAgent + "   true}";
  }
  EXPECT_TRUE(recorded) << HomeFile("prendix.log");
}

// The routes through a console order: each of its choices kept or declined,
// and the questions it leaves open.
TEST_F(DialogueTest, ConsoleOrderDialogueSendsWhatTheFlagRunSends) {
  const std::string tenant = std::string("--tenant_rvxp_p4sa=") + kTenantAgent;
  const std::string order_read = "appliance GET /v1alpha1/";
  const std::string keep_order_bucket = std::string(kKeepBucketQ) + kExistingBucket + ", \"in/\"";
  const Route routes[] = {
      {"online order kept: its key, bucket and type; an existing online account",
       Then(Ordered("ORD1"), {Yes(std::string(kKeepKeyQ) + kVersion + "."), Yes(keep_order_bucket), Yes(kOnlineQ),
                              Yes(kOnlineAccountQ), Typed(kOnlineAccountEmailQ, kDeployer)}),
       {"--session_id=ORD1", std::string("--existing_key_path=") + kVersion,
        std::string("--existing_bucket_name=") + kExistingBucket, "--object_prefix=in/", "--appliance_type=online",
        tenant, std::string("--existing_customer_sa=") + kDeployer},
       "ORD1",
       {order_read + OrderName("ORD1"), Lookup(kDeployer)},
       {},
       {"key key1 la-ord1@rezeza-appliance-taviko", "bucket landing-bucket la-ord1@rezeza-appliance-taviko",
        "bucket landing-bucket agent@tenant-proj", "bucket landing-bucket deployer@cust-proj",
        "bucket landing-bucket project-4242@storage-transfer-service",
        "project cust-proj project-4242@storage-transfer-service", "project cust-proj deployer@cust-proj"}},
      {"online order declined: the provider's key, a new bucket, no online transfer",
       Then(Ordered("ORD1"), {No(std::string(kKeepKeyQ) + kVersion + "."), No(kExportQ), Picked(kKeyTypeQ, kKeyTypeList, 0),
                              No(keep_order_bucket), No(kExistingBucketQ), Typed(kBucketNameQ, "new-bucket-o1"),
                              Picked(kBucketLocationsQ, kBucketLocationList, kBucketLocationEu), Typed(kPrefixQ, ""),
                              No(kOnlineQ)}),
       {"--session_id=ORD1", "--use_vmek", "--create_bucket_name=new-bucket-o1", "--create_bucket_loc=eu",
        "--appliance_type=offline", tenant},
       "ORD1",
       {order_read + OrderName("ORD1")},
       {"bucket new-bucket-o1"},
       {"bucket new-bucket-o1 la-ord1@rezeza-appliance-taviko", "bucket new-bucket-o1 agent@tenant-proj"}},
      {"Rudire order: the provider's key kept, another bucket, a new online and an existing registration account",
       Then(Ordered("ORDR"), {Yes(kKeepProviderKeyQ), No(keep_order_bucket), Yes(kExistingBucketQ),
                              Picked(kBucketsQ, kBucketList, 1), Typed(kPrefixQ, "p2/"), No(kOnlineAccountQ),
                              Yes(kRegistrationAccountQ), Typed(kRegistrationAccountEmailQ, kRegistrar)}),
       {"--session_id=ORDR", "--use_vmek", std::string("--existing_bucket_name=") + kSpareBucket, "--object_prefix=p2/",
        "--appliance_type=edge", std::string("--existing_corvane_sa=") + kRegistrar},
       "ORDR",
       {order_read + OrderName("ORDR"), "storage GET /storage/v1/b",
        Lookup(kRegistrar)},
       {"account la-ordr"},
       {"bucket spare-bucket la-ordr@cust-proj", "bucket spare-bucket project-4242@storage-transfer-service",
        "project cust-proj project-4242@storage-transfer-service", "project cust-proj la-ordr@cust-proj",
        "project cust-proj corvane-reg@cust-proj"}},
      // An import order with a destination prefix, turned into an export: an
      // export has no prefix; the order's must not reach the summary.
      {"import order turned into an export: the provider's key and the bucket declined",
       Then(Ordered("IMP1"), {No(kKeepProviderKeyQ), Yes(kExportQ), No(kExistingKeyQ),
                              Picked(kKmsLocationsQ, kKmsLocationList, 0), No(keep_order_bucket),
                              Picked(kBucketsQ, kBucketList, 0)}),
       {"--session_id=IMP1", "--export_session", "--create_new_cmek", "--create_kms_loc=global",
        std::string("--existing_bucket_name=") + kExistingBucket, "--appliance_type=offline", tenant},
       "IMP1",
       {order_read + OrderName("IMP1"), "storage GET /storage/v1/b"},
       {"ring LA-IMP1-ring", "key LA-IMP1-key"},
       {"key LA-IMP1-key la-imp1@rezeza-appliance-taviko", "bucket landing-bucket la-imp1@rezeza-appliance-taviko",
        "bucket landing-bucket agent@tenant-proj"}},
  };
  for (const Route& route : routes) ExpectRoute(route);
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
  // us-east1 holds no ring: an existing key still? Yes: the same locations
  // are offered again.
  Pick(*run, "Please wait. Fetching the list of available KMS locations", "? Choose Key Ring Location", 1);
  YesNo(*run, std::string("No suitable keys are available at loc: us-east1\r\n") + kExistingKeyQ, true);
  Pick(*run, kYesNoChosen, "? Choose Key Ring Location", 0);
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
  // No account has that address: said, and the question asked again.
  ASSERT_TRUE(run->Expect("No service account has the address \"nobody@cust-proj.iam.velmorserviceaccount.com\".\r\n" +
                          std::string(kRegistrationAccountQ) + "\r\n"))
      << Plain(run->transcript());
  ASSERT_TRUE(run->Expect(kYesNo));
  run->Type(kCtrlD);
  ASSERT_TRUE(run->Expect("\r\nError: error selecting corvane registration service account: failed existing Corvane "
                          "registration SA prompt: prompt failed ^D\r\n"))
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

// Text from an order and from a list is escaped in every question that quotes
// it, as in every list line, line feeds included: no ESC or BEL from outside
// reaches the terminal or the log, and no quoted value begins a line.
TEST_F(DialogueTest, OrderAndListTextIsEscapedInEveryQuestion) {
  world().Reset(SeedRoutes);
  // A key-ring location holding the same characters (a colour change and a
  // bell; a location has no line feed, the list is one per line).
  auto run = Start({}, {"VELCTL_KMS_OUTPUT=us\\033[31m\\a-east1\\nglobal\\n"});
  const std::string controls = "\\x1b[31m\\x07\\nforged";
  OpenOrder(*run, "ESC1");
  YesNo(*run, std::string(kKeepKeyQ) + kSeedRing + "/cryptoKeys/k" + controls +
                  "/cryptoKeyVersions/1. Do you wish to continue with this selection?\r\n",
        false);
  YesNo(*run, kExportQ, false);
  Pick(*run, kKeyTypeQ, kKeyTypeList, 1);
  YesNo(*run, kExistingKeyQ, true);
  Pick(*run, kKmsLocationsQ, std::string(kKmsLocationList) + "\r\n\xE2\x96\xB8 us\\x1b[31m\\x07-east1\r\n", 0);
  YesNo(*run, std::string(kNoKeysAtQ) + "us\\x1b[31m\\x07-east1\r\n" + kExistingKeyQ, true);
  Pick(*run, kYesNoChosen, kKmsLocationList, 1);
  Pick(*run, "Choose Key Ring Location: global\r\n", kRingList, 1);
  Pick(*run, "Choose Key Ring: " + kSeedRing, kKeyList, 0);
  Pick(*run, std::string("Choose Key: ") + kKey + "\r\n", kVersionList, 0);
  if (Failed()) return;
  ASSERT_TRUE(run->Expect(std::string(kKeepBucketQ) + "bkt" + controls + ", \"in\\x1b[31m\\a\\nforged\". Do you wish " +
                          "to continue with this selection?\r\n"))
      << Plain(run->transcript());
  ASSERT_TRUE(run->Expect(kYesNo));
  run->Type(kCtrlD);
  ASSERT_TRUE(run->Expect("\r\nError: error selecting bucket: failed continue with selected bucket: prompt failed ^D"))
      << Plain(run->transcript());
  EXPECT_EQ(run->Wait(), 1);
  for (const std::string& raw : {std::string("\x1b[31m"), std::string("\a"), std::string("\nforged")}) {
    EXPECT_EQ(run->transcript().find(raw), std::string::npos) << core::EscapeControls(raw);
    EXPECT_EQ(HomeFile("prendix.log").find(raw), std::string::npos) << core::EscapeControls(raw);
  }
  // Listings only: nothing was created.
  for (const std::string& request : world().RequestLines()) {
    EXPECT_TRUE(request.starts_with("appliance GET") || request.starts_with("kms List")) << request;
  }
}

}  // namespace
}  // namespace e2e
