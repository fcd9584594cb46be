// The selection lists fed from the cloud services (keys, key versions,
// buckets) and the existing-key questions over them, in-process against the
// cloud stand-in, answered in line mode from a scripted standard input.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>
#include <sstream>

#include "core/format.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"
#include "offline/customer_onboard/prendix/e2e/standin_world.h"
#include "offline/customer_onboard/prendix/perm/interact.h"
#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/customer_onboard/prendix/terminal/test_stdio.h"
#include "offline/external/base/log/log.h"

namespace e2e {
namespace {

namespace kms = velmor::cloud::kms::v1;

const std::string kRing = std::string("projects/") + kProject + "/locations/global/keyRings/ring1";

// key1: versions 1 and 2 enabled; key2: version 1 enabled; key3: version 1
// disabled; sym: a symmetric key, never offered.
void SeedRing(standin::State& s) {
  s.key_rings.insert(kRing);
  auto add_key = [&](const std::string& id, bool asymmetric, std::vector<bool> enabled) {
    standin::CryptoKey k;
    k.name = kRing + "/cryptoKeys/" + id;
    k.purpose = asymmetric ? kms::CryptoKey::ASYMMETRIC_DECRYPT : kms::CryptoKey::ENCRYPT_DECRYPT;
    k.algorithm = asymmetric ? kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256
                             : kms::CryptoKeyVersion::VELMOR_SYMMETRIC_ENCRYPTION;
    k.protection_level = kms::SOFTWARE;
    k.next_version = static_cast<int>(enabled.size()) + 1;
    s.keys[k.name] = k;
    for (size_t i = 0; i < enabled.size(); ++i) {
      standin::KeyVersion v;
      v.name = k.name + "/cryptoKeyVersions/" + std::to_string(i + 1);
      v.state = enabled[i] ? kms::CryptoKeyVersion::ENABLED : kms::CryptoKeyVersion::DISABLED;
      s.versions[v.name] = v;
    }
  };
  add_key("key1", true, {true, true});
  add_key("key2", true, {true});
  add_key("key3", true, {false});
  add_key("sym", false, {true});
  standin::Bucket second = s.buckets.at(kExistingBucket);
  second.name = "another-bucket";
  s.buckets[second.name] = second;
}

class ListingsTest : public testing::Test {
 protected:
  void SetUp() override {
    world().Reset(SeedRing);
    client_ = world().Clients(ctx_);
  }

  // Runs `prompt` with `input` as standard input; standard output goes to
  // `out_`, and what the prompt left unread to `rest_`.
  template <typename F>
  auto WithInput(const std::string& input, F prompt) {
    std::optional<decltype(prompt())> result;
    out_ = terminal::WithStdio(input, [&] {
      result.emplace(prompt());
      rest_.clear();
      for (auto line = terminal::ReadLine(); line; line = terminal::ReadLine()) rest_ += *line + "\n";
    });
    return std::move(*result);
  }

  StandinWorld& world() { return StandinWorld::Get(); }

  core::Context ctx_ = core::Context::Background();
  perm::Client client_;
  std::string out_, rest_;
};

TEST_F(ListingsTest, KeysOfARingAreTheSuitableOnes) {
  auto key = WithInput("3\n", [&] { return perm::promptKeys(ctx_, client_, kRing); });
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(*key, kRing + "/cryptoKeys/key3");
  EXPECT_EQ(out_, "Choose Key:\n  1) " + kRing + "/cryptoKeys/key1\n  2) " + kRing + "/cryptoKeys/key2\n  3) " +
                      kRing + "/cryptoKeys/key3\nEnter a number: 3\n");
}

TEST_F(ListingsTest, KeyVersionsNewestFirstAndASingleOneWithoutAList) {
  auto several = WithInput("2\n", [&] { return perm::promptKeyVersions(ctx_, client_, kRing + "/cryptoKeys/key1"); });
  ASSERT_TRUE(several.ok()) << several.error().Message();
  EXPECT_EQ(*several, "1");
  EXPECT_EQ(out_, "Choose Key Version:\n  1) 2\n  2) 1\nEnter a number: 2\n");

  auto single = WithInput("unread\n", [&] { return perm::promptKeyVersions(ctx_, client_, kRing + "/cryptoKeys/key2"); });
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, "1");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(rest_, "unread\n");

  // No enabled version: none to choose, and none is made here (the listing
  // only reads; the setup makes one).
  world().MarkRequests();
  auto none = WithInput("unread\n", [&] { return perm::promptKeyVersions(ctx_, client_, kRing + "/cryptoKeys/key3"); });
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, "");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(rest_, "unread\n");
  EXPECT_EQ(world().RequestLines(),
            std::vector<std::string>{"kms ListCryptoKeyVersions " + kRing + "/cryptoKeys/key3"});
}

TEST_F(ListingsTest, BucketsAfterTheWaitingLineAndTheirListingError) {
  auto bucket = WithInput("landing-bucket\n", [&] { return perm::promptBuckets(ctx_, client_, kProject); });
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  EXPECT_EQ(*bucket, kExistingBucket);
  EXPECT_EQ(out_, std::string("Please wait. Fetching the list of existing buckets, this can take a few seconds..\n"
                              "Choose Bucket:\n  1) another-bucket\n  2) ") +
                      kExistingBucket + "\nEnter a number: landing-bucket\n");

  world().SetFaults(nlohmann::json::parse(R"([{"service": "storage", "method": "GET", "status": 403,
                                             "message": "listing refused"}])"));
  auto refused = WithInput("1\n", [&] { return perm::promptBuckets(ctx_, client_, kProject); });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("listing refused"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("prompt failed"), std::string::npos);
  EXPECT_EQ(rest_, "1\n");
}

// The existing-key questions (velctl lists "us-east1", then "global", where
// the only ring is): a location without a suitable ring is said, and the
// existing-key question asked again; Yes offers the same list again, without
// running velctl again; No leaves the existing key's questions without a key,
// and the key's questions go on to a new key. A listing the service refuses
// ends the questions with its error, nothing more asked.
TEST_F(ListingsTest, ExistingKeyQuestionsListTheLocationsOnceAndEndAtARefusedListing) {
  int velctl_runs = 0;
  auto velctl = perm::doStdout().ScopedReplace(
      [&](const std::string&, const std::vector<std::string>&) -> core::Result<std::string> {
        ++velctl_runs;
        return std::string("us-east1\nglobal\n");
      });
  perm::Flags chosen;
  bool key_version_to_make = true;
  // us-east1; an existing key still: Yes; global; the ring, key1 and its
  // older version.
  auto found = WithInput("1\n1\n2\n1\n1\n2\n", [&] {
    return perm::interactExistingKey(ctx_, client_, chosen, kProject, key_version_to_make);
  });
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(chosen.ExistingKeyPath, kRing + "/cryptoKeys/key1/cryptoKeyVersions/1");
  EXPECT_FALSE(key_version_to_make);
  EXPECT_EQ(velctl_runs, 1);
  const std::string none =
      "No suitable keys are available at loc: us-east1\nWould you like to use an existing Velmor Cloud KMS key?\n"
      "Choose Yes or No:\n";
  const size_t said = out_.find(none);
  EXPECT_NE(said, std::string::npos) << out_;
  EXPECT_EQ(out_.find(none, said + 1), std::string::npos) << out_;
  // key3, whose only version is disabled: the key is kept, its version to be
  // made.
  world().MarkRequests();
  found = WithInput("2\n1\n3\n", [&] {
    return perm::interactExistingKey(ctx_, client_, chosen, kProject, key_version_to_make);
  });
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(chosen.ExistingKeyPath, kRing + "/cryptoKeys/key3");
  EXPECT_TRUE(key_version_to_make);
  for (const std::string& request : world().RequestLines()) EXPECT_TRUE(request.starts_with("kms List")) << request;

  // The key's questions: not an export; the customer's key; an existing
  // one; us-east1, where none is; then No: a new key, at global.
  perm::Flags turned;
  bool to_make = false;
  core::Error err = WithInput("2\n2\n1\n1\n2\n2\nunread\n", [&] {
    return perm::interactKey(ctx_, client_, turned, kProject, to_make);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(turned.CreateNewKey);
  EXPECT_EQ(turned.CreateKMSLoc, "global");
  EXPECT_EQ(turned.ExistingKeyPath, "");
  EXPECT_FALSE(turned.UseVMEK);
  EXPECT_EQ(rest_, "unread\n");
  EXPECT_NE(out_.find(none), std::string::npos) << out_;

  struct Case {
    const char* method;  // the listing refused
    std::string input;
    std::string error;  // how the error begins
  };
  const Case cases[] = {
      {"ListKeyRings", "2\n", "failed fetching existing keys: list key rings: "},
      {"ListCryptoKeys", "2\n", "failed fetching existing keys: failed filtering rings :list keys: "},
      {"ListCryptoKeyVersions", "2\n1\n1\n",
       "failed prompt (KMS key versions): failed fetching existing keys: list enabled key versions: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    world().SetFaults(nlohmann::json::parse(core::Sprintf(
        R"([{"service": "kms", "method": "%s", "status": "PERMISSION_DENIED", "message": "listing refused"}])",
        c.method)));
    perm::Flags f;
    auto refused =
        WithInput(c.input + "1\n", [&] { return perm::interactExistingKey(ctx_, client_, f, kProject, to_make); });
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Message().starts_with(c.error)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("listing refused"), std::string::npos) << refused.error().Message();
    EXPECT_EQ(rest_, "1\n");  // nothing more asked
    EXPECT_EQ(f.ExistingKeyPath, "");
  }
  world().SetFaults(nlohmann::json::array());
}

// velctl's notice on standard error is logged, never an item of a location
// list: each list is velctl's standard output alone.
TEST_F(ListingsTest, VelctlNoticeIsNoItemOfALocationList) {
  const char kNotice[] = "Updates are available for some Velmor Cloud CLI components.";
  const core::TempDir dir("listings_log");
  const std::string search_path = std::string(PRENDIX_VELCTL_STANDIN_DIR) + ":/usr/bin:/bin";
  const core::ScopedEnv path("PATH", search_path.c_str());
  const core::ScopedEnv config("VELCTL_STANDIN_CONFIG", nullptr);
  const core::ScopedEnv notice("VELCTL_NOTICE", kNotice);
  const core::ScopedEnv kms_locations("VELCTL_KMS_LOCATIONS", "global us-east1");
  const core::ScopedEnv regions("VELCTL_COMPUTE_REGIONS", "us-central1");
  auto closer = extlog::OutputToFile(dir.File("prendix.log"));
  ASSERT_TRUE(closer.ok()) << closer.error().Message();
  auto kms_list = perm::listKMSLocations();
  auto bucket_location = WithInput("2\n", [] { return perm::promptBucketLocations(); });
  ASSERT_FALSE((*closer)());
  extlog::SetSink(STDOUT_FILENO);

  ASSERT_TRUE(kms_list.ok()) << kms_list.error().Message();
  EXPECT_EQ(*kms_list, (std::vector<std::string>{"global", "us-east1"}));
  ASSERT_TRUE(bucket_location.ok()) << bucket_location.error().Message();
  EXPECT_EQ(*bucket_location, "asia");
  EXPECT_EQ(out_,
            "Please wait. Fetching the list of available locations, this can take a few seconds..\n"
            "Choose Cloud Storage Location:\n  1) us-central1\n  2) asia\n  3) eu\n  4) us\n  5) asia1\n  6) eur4\n"
            "  7) nam4\nEnter a number: 2\n");
  // One INFO line for each run, in order.
  std::vector<std::string> lines;
  std::istringstream log(dir.Read("prendix.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const char* cmds[] = {"kms locations list --format=value(LOCATION_ID)", "compute regions list --format=value(NAME)"};
  ASSERT_EQ(lines.size(), 2u) << dir.Read("prendix.log");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(lines[i].find("] [INFO] "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(core::Sprintf(
        ": Kernel-cmd wrote to standard error ### program=velctl, cmd=[%s], stderr=%s\\n", cmds[i], kNotice)))
        << lines[i];
  }
}

// An existing account's address is its line without the blanks around it,
// for either account; it is looked up and kept. Before that, a line of more
// than one word and a text that is no address are refused and the address
// asked again, with no look-up; an address the service knows no account by is
// said so and the yes/no question asked again (No there would choose a new
// account).
TEST_F(ListingsTest, ExistingAccountAddressIsAskedAgainUntilAnAccountHasIt) {
  auto yes = perm::runPrompt().ScopedReplace([](perm::selectIface&) -> core::Result<std::pair<int, std::string>> {
    return std::make_pair(0, std::string("Yes"));
  });
  const std::string ghost = "ghost@cust-proj.iam.velmorserviceaccount.com";
  const std::string input = std::string(kDeployer) + " (the deployer)\nnot-an-address\n" + ghost + "\n\n \t" +
                            kDeployer + " \nunread\n";
  const std::string lookup = "iam GET /v1/projects/-/serviceAccounts/deployer%40cust-proj.iam.velmorserviceaccount.com";
  const std::string ghost_lookup = "iam GET /v1/projects/-/serviceAccounts/ghost%40cust-proj.iam.velmorserviceaccount.com";
  struct Case {
    const char* name;
    std::function<core::Error(perm::Flags&)> ask;
    std::string perm::Flags::*field;
    std::string question;
    std::string request;
  };
  const Case cases[] = {
      {"online transfer", [&](perm::Flags& f) { return perm::interactCustomerSA(ctx_, client_, f, kProject); },
       &perm::Flags::ExistingCustServiceAcc, "Would you like to use an existing service account for online transfer?",
       "Please enter the email of the existing service account which you would like to use for online transfer:"},
      {"cluster registration", [&](perm::Flags& f) { return perm::interactCorvaneSA(ctx_, client_, f, kProject); },
       &perm::Flags::ExistingCorvaneSA,
       "Would you like to use an existing service account for Corvane cluster registration?",
       "Please enter the email of the existing service account which you would like to use for Corvane cluster "
       "registration:"},
  };
  // The log's records go to a file of their own, away from the questions.
  const core::TempDir dir("account_log");
  auto closer = extlog::OutputToFile(dir.File("prendix.log"));
  ASSERT_TRUE(closer.ok()) << closer.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    perm::Flags f;
    world().MarkRequests();
    core::Error err = WithInput(input, [&] { return c.ask(f); });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.*c.field, kDeployer);
    EXPECT_EQ(rest_, "unread\n");
    EXPECT_EQ(world().RequestLines(), (std::vector<std::string>{ghost_lookup, lookup}));
    EXPECT_EQ(out_, c.question + "\n" + c.request + "\n\"" + kDeployer +
                        " (the deployer)\" was not taken: it is more than one word.\n" + c.request +
                        "\n\"not-an-address\" was not taken: it is not one service-account address (one \"@\" "
                        "with text on both sides, visible characters only).\n" +
                        c.request + "\nNo service account has the address \"" + ghost + "\".\n" + c.question + "\n" +
                        c.request + "\n");
  }

  // End of input after a refused address ends the questions, as it would
  // before any; a look-up refused for another reason ends them at once.
  perm::Flags f;
  core::Error ended = WithInput("not-an-address\n", [&] { return perm::interactCustomerSA(ctx_, client_, f, kProject); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.Message(), "no service account address given: end of input");
  world().SetFaults(nlohmann::json::parse(
      R"([{"service": "iam", "method": "GET", "status": 403, "message": "reading refused"}])"));
  core::Error refused = WithInput(std::string(kDeployer) + "\nunread\n",
                                  [&] { return perm::interactCustomerSA(ctx_, client_, f, kProject); });
  world().SetFaults(nlohmann::json::array());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with(std::string("service account \"") + kDeployer +
                                            "\" not found in project \"cust-proj\", error: "))
      << refused.Message();
  EXPECT_NE(refused.Message().find("reading refused"), std::string::npos) << refused.Message();
  EXPECT_EQ(rest_, "unread\n");
  EXPECT_EQ(f.ExistingCustServiceAcc, "");
  ASSERT_FALSE((*closer)());
  extlog::SetSink(STDOUT_FILENO);
  EXPECT_NE(dir.Read("prendix.log").find("Service account not found in project ### serviceaccount=" + ghost +
                                         ", project=cust-proj, error="),
            std::string::npos)
      << dir.Read("prendix.log");
}

// The bucket questions: an order's bucket confirmed, or an existing bucket
// chosen from the project's (an export's without a question, and without an
// object prefix, which an export has none of), or a new one named; each
// choice recorded.
TEST_F(ListingsTest, BucketQuestionsForEachChoice) {
  auto velctl = perm::doStdout().ScopedReplace(
      [](const std::string&, const std::vector<std::string>&) -> core::Result<std::string> {
        return std::string("us-central1\n");
      });
  const std::string existing_q = "Would you like to use an existing storage bucket where your data will arrive?";
  const std::string listing = "Please wait. Fetching the list of existing buckets, this can take a few seconds..";
  const std::string prefix_q = "[Optional] Enter an object prefix or press enter to skip:";
  struct Row {
    const char* name;
    std::function<void(perm::Flags&)> set;
    std::deque<std::string> choices;  // the yes/no answers
    std::string input;
    std::string bucket, prefix, new_bucket, new_location;
    std::vector<std::string> said;
    std::string record;  // "" for none
  };
  const Row rows[] = {
      {"export: an existing bucket, listed without a question and without a prefix",
       [](perm::Flags& f) { f.ExportSession = true; }, {}, "2\n", kExistingBucket, "", "", "", {listing},
       "INFO Will proceed with existing customer bucket where data will be exported"},
      {"import: an existing bucket and a prefix", [](perm::Flags&) {}, {"Yes"}, "2\n in/ \n", kExistingBucket,
       "in/", "", "", {existing_q, listing, prefix_q}, "INFO Selected to use existing buckets."},
      {"import: a new bucket without a prefix", [](perm::Flags&) {}, {"No"}, "new-b\n2\n\n", "", "", "new-b", "asia",
       {existing_q,
        "Name your bucket. Pick a globally unique, permanent name. Naming guidelines: "
        "https://cloud.velmor.com/storage/docs/buckets#naming",
        "Please wait. Fetching the list of available locations, this can take a few seconds..", prefix_q},
       "INFO Selected to create new bucket."},
      {"the order's bucket and prefix kept",
       [](perm::Flags& f) {
         f.ExistingBucketName = "order-b";
         f.ObjectPrefix = "o/";
       },
       {"Yes"}, "", "order-b", "o/", "", "",
       {"You selected to use the following storage bucket and object prefix during ordering: order-b, \"o/\". Do you "
        "wish to continue with this selection?"},
       ""},
      {"the order's bucket declined in an export: both cleared, an existing bucket listed",
       [](perm::Flags& f) {
         f.ExportSession = true;
         f.ExistingBucketName = "order-b";
         f.ObjectPrefix = "o/";
       },
       {"No"}, "1\n", "another-bucket", "", "", "",
       {"You selected to use the following storage bucket and object prefix during ordering: order-b, \"o/\". Do you "
        "wish to continue with this selection?",
        listing},
       "INFO Will proceed with existing customer bucket where data will be exported"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::deque<std::string> choices = r.choices;
    auto yes_no = perm::runPrompt().ScopedReplace([&](perm::selectIface&) -> core::Result<std::pair<int, std::string>> {
      if (choices.empty()) return core::New("^D");
      std::string next = choices.front();
      choices.pop_front();
      return std::make_pair(0, next);
    });
    const core::TempDir dir("bucket_questions");
    auto closer = extlog::OutputToFile(dir.File("prendix.log"));
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    perm::Flags f;
    r.set(f);
    core::Error err = WithInput(r.input, [&] { return perm::interactBucket(ctx_, client_, f, kProject); });
    ASSERT_FALSE((*closer)());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(choices.empty());
    EXPECT_EQ(f.ExistingBucketName, r.bucket);
    EXPECT_EQ(f.ObjectPrefix, r.prefix);
    EXPECT_EQ(f.CreateBucketName, r.new_bucket);
    EXPECT_EQ(f.CreateBucketLoc, r.new_location);
    EXPECT_EQ(terminal::SaidLines(out_), r.said);
    std::vector<std::string> records;
    std::istringstream log(dir.Read("prendix.log"));
    for (std::string line; std::getline(log, line);) records.push_back(LineText(line));
    EXPECT_EQ(records, r.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.record});
    EXPECT_EQ(rest_, "");
  }
}

// The existing-account questions, for either account: declined, the field
// stays empty; an address typed is looked up, and one no account has is said
// so and asked again, until the input ends. Each step is recorded.
TEST_F(ListingsTest, ExistingAccountQuestionsForEachAnswer) {
  const std::string nobody = "nobody@cust-proj.iam.velmorserviceaccount.com";
  const std::string not_found =
      "getting account \"" + nobody + "\": Error 404: Unknown service account: projects/-/serviceAccounts/" + nobody +
      ", notFound";
  struct Procedure {
    const char* name;
    std::string perm::Flags::*field;
    core::Error (*ask)(const core::Context&, const perm::Client&, perm::Flags&, const std::string&);
    std::string question, request, declined, accepted;
  };
  const Procedure procedures[] = {
      {"online transfer", &perm::Flags::ExistingCustServiceAcc, perm::interactCustomerSA,
       "Would you like to use an existing service account for online transfer?",
       "Please enter the email of the existing service account which you would like to use for online transfer:",
       "INFO Selected not to use existing customer service account.",
       "INFO Selected to use existing customer service account."},
      {"cluster registration", &perm::Flags::ExistingCorvaneSA, perm::interactCorvaneSA,
       "Would you like to use an existing service account for Corvane cluster registration?",
       "Please enter the email of the existing service account which you would like to use for Corvane cluster "
       "registration:",
       "INFO Selected not to use existing service account for corvane registration.",
       "INFO Selected to use existing service account for corvane registration."},
  };
  for (const Procedure& p : procedures) {
    struct Row {
      const char* answer;
      std::string typed, field;
      std::vector<std::string> said, records;
      std::string error;
    };
    const Row rows[] = {
        {"No", "", "", {p.question}, {p.declined}, ""},
        {"Yes", std::string(kDeployer) + "\n", kDeployer, {p.question, p.request},
         {p.accepted, "INFO Looking up existing account ### name=projects/-/serviceAccounts/" + std::string(kDeployer)},
         ""},
        // An address no account has is said so and the question asked again.
        {"Yes", nobody + "\n" + kDeployer + "\n", kDeployer,
         {p.question, p.request, "No service account has the address \"" + nobody + "\".", p.question, p.request},
         {p.accepted, "INFO Looking up existing account ### name=projects/-/serviceAccounts/" + nobody,
          "INFO Service account not found in project ### serviceaccount=" + nobody + ", project=cust-proj, error=" +
              not_found,
          p.accepted, "INFO Looking up existing account ### name=projects/-/serviceAccounts/" + std::string(kDeployer)},
         ""},
        {"Yes", nobody + "\n", "", {p.question, p.request, "No service account has the address \"" + nobody + "\".",
         p.question, p.request},
         {p.accepted, "INFO Looking up existing account ### name=projects/-/serviceAccounts/" + nobody,
          "INFO Service account not found in project ### serviceaccount=" + nobody + ", project=cust-proj, error=" +
              not_found,
          p.accepted},
         "no service account address given: end of input"},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(p.name) + ", " + r.answer + " " + r.typed);
      auto yes_no = perm::runPrompt().ScopedReplace([&](perm::selectIface&) -> core::Result<std::pair<int, std::string>> {
        return std::make_pair(0, std::string(r.answer));
      });
      const core::TempDir dir("account_questions");
      auto closer = extlog::OutputToFile(dir.File("prendix.log"));
      ASSERT_TRUE(closer.ok()) << closer.error().Message();
      perm::Flags f;
      core::Error err = WithInput(r.typed, [&] { return p.ask(ctx_, client_, f, kProject); });
      ASSERT_FALSE((*closer)());
      EXPECT_EQ(err ? err.Message() : "", r.error);
      EXPECT_EQ(f.*p.field, r.field);
      EXPECT_EQ(terminal::SaidLines(out_), r.said);
      std::vector<std::string> records;
      std::istringstream log(dir.Read("prendix.log"));
      for (std::string line; std::getline(log, line);) records.push_back(LineText(line));
      EXPECT_EQ(records, r.records);
    }
  }
}

// A key list whose input ends fails with its text; so does the version list
// of a key with several versions.
TEST_F(ListingsTest, KeyListsThatEndFailWithTheirText) {
  auto keys = WithInput("", [&] { return perm::promptKeys(ctx_, client_, kRing); });
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Message(), "prompt failed ^D");
  auto versions = WithInput("", [&] { return perm::promptKeyVersions(ctx_, client_, kRing + "/cryptoKeys/key1"); });
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(versions.error().Message(), "prompt failed ^D");
}

}  // namespace
}  // namespace e2e
