// The question flow with scripted yes/no and country answers (runPrompt),
// scripted velctl lists (doStdout) and a scripted standard input for the
// free-text lines and the other lists. Only flows that need no cloud service
// are here; the rest runs end to end against the cloud stand-in.
#include "offline/customer_onboard/prendix/perm/interact.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <fstream>
#include <sstream>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"
#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/customer_onboard/prendix/terminal/test_stdio.h"
#include "offline/external/base/log/log.h"

namespace perm {
namespace {

constexpr char kProject[] = "demo-proj";
constexpr char kTenant[] = "tenant@tenant.iam.velmorserviceaccount.com";

std::string Slurp(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::stringstream text;
  for (int c; (c = std::fgetc(file)) != EOF;) text << static_cast<char>(c);
  return text.str();
}

struct Outcome {
  core::Result<Flags> flags = core::New("not run");
  std::string out;  // standard output: questions, lists, messages
  std::string log;  // the levelled log's records
};

// One conversation: `choices` answer the yes/no questions and the delivery
// country in order, `input` is standard input, `velctl` the location lists.
class InteractTest : public testing::Test {
 protected:
  Outcome Converse(std::deque<std::string> choices, const std::string& input, Flags start = {},
                   const OrderReader& read_order = nullptr) {
    return Script(std::move(choices), input, [&]() -> core::Result<Flags> {
      auto answers = Interact(core::Context::Background(), Client{}, kProject, env_, std::move(start),
                              read_order ? read_order : [](Flags&) { return core::New("no order reader"); });
      if (!answers.ok()) return answers.error();
      EXPECT_FALSE(answers->key_version_to_make);  // no key is listed here
      return std::move(answers->flags);
    });
  }

  // Runs `step` with `choices` answering the yes/no questions and the
  // delivery country in order, `input` as standard input and scripted velctl
  // lists.
  Outcome Script(std::deque<std::string> choices, const std::string& input,
                 const std::function<core::Result<Flags>()>& step) {
    auto prompts = runPrompt().ScopedReplace([&](selectIface&) -> core::Result<std::pair<int, std::string>> {
      if (choices.empty()) return core::New("^D");
      std::string next = choices.front();
      choices.pop_front();
      if (next == "^C") return core::New("^C");
      return std::make_pair(0, next);
    });
    auto children = doStdout().ScopedReplace(
        [&](const std::string& program, const std::vector<std::string>& args) -> core::Result<std::string> {
          velctl_calls_.push_back(program + " " + args[0]);
          if (velctl_fails_) return core::New("exit status 1");
          if (velctl_empty_) return std::string();
          return std::string(args[0] == "kms" ? "global\nus-east1\n" : "us-central1\neurope-west1\n");
        });
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    std::FILE* log = std::tmpfile();
    const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    dup2(fileno(in), STDIN_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    terminal::ResetInput();
    extlog::SetSink(fileno(log));
    Outcome o;
    o.flags = step();
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    extlog::SetSink(STDOUT_FILENO);
    o.out = Slurp(out);
    o.log = Slurp(log);
    std::fclose(in);
    std::fclose(out);
    std::fclose(log);
    EXPECT_TRUE(choices.empty()) << "unused answers, first: " << choices.front();
    return o;
  }

  std::string env_ = "prod";
  bool velctl_fails_ = false;
  bool velctl_empty_ = false;
  std::vector<std::string> velctl_calls_;
};

std::vector<std::string> Questions(const std::string& text) { return terminal::SaidLines(text); }

TEST_F(InteractTest, NoConsoleOrderAsksEverythingAndFillsTheRecord) {
  // console order? no; export? no; existing key? no; existing bucket? no;
  // enabled connectivity? yes; online transfer? yes; existing SA? no.
  Outcome o = Converse({"No", "No", "No", "No", "Yes", "Yes", "No"},
                       "\n  \nS-42\n"                        // session ID after two empty lines
                       "Customer-managed encryption key (CMEK)\n"  // key type
                       "2\n"                                   // key-ring location us-east1
                       "\nnew-bucket\n"                        // bucket name after an empty line
                       "europe-west1\n"                        // bucket location
                       "in/\n"                                 // object prefix
                       "1\n"                                   // Rezeza Appliance
                       "\n" + std::string(kTenant) + "\n");
  ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message() << "\n" << o.out;
  const Flags& f = *o.flags;
  EXPECT_EQ(f.SessionID, "S-42");
  EXPECT_EQ(f.ApplianceResource, "");
  EXPECT_FALSE(f.ExportSession);
  EXPECT_FALSE(f.UseVMEK);
  EXPECT_TRUE(f.CreateNewKey);
  EXPECT_EQ(f.CreateKMSLoc, "us-east1");
  EXPECT_EQ(f.ExistingKeyPath, "");
  EXPECT_EQ(f.CreateBucketName, "new-bucket");
  EXPECT_EQ(f.CreateBucketLoc, "europe-west1");
  EXPECT_EQ(f.ExistingBucketName, "");
  EXPECT_EQ(f.ObjectPrefix, "in/");
  EXPECT_EQ(f.ApplianceType.String(), kEnabled);
  EXPECT_EQ(f.TenantRVXPP4SA, kTenant);
  EXPECT_EQ(f.ExistingCustServiceAcc, "");
  EXPECT_EQ(velctl_calls_, (std::vector<std::string>{"velctl kms", "velctl compute"}));
  EXPECT_EQ(Questions(o.out), (std::vector<std::string>{
      "Did you order the appliance through the Velmor Cloud Console?",
      "Please enter the session ID (The session ID is shared separately by the Tessaly team):",
      "Is this an export session?",
      "Please select the encryption key type",
      "Would you like to use an existing Velmor Cloud KMS key?",
      "Please wait. Fetching the list of available KMS locations, this can take a few seconds..",
      "Would you like to use an existing storage bucket where your data will arrive?",
      "Name your bucket. Pick a globally unique, permanent name. Naming guidelines: "
      "https://cloud.velmor.com/storage/docs/buckets#naming",
      "Please wait. Fetching the list of available locations, this can take a few seconds..",
      "[Optional] Enter an object prefix or press enter to skip:",
      "Please select the type of Appliance you ordered",
      "Did you order an appliance which has enabled connectivity?",
      "Would you like to setup your project and service accounts for using online transfer?",
      "Please enter the Velmor-managed Transfer Service Account shared by the Rezeza Appliance support team:",
      "Would you like to use an existing service account for online transfer?",
  }));
  for (const char* record : {"Selected to create new KMS key.", "Selected to create new bucket.",
                             "Selected Appliance Type ### applianceType=Rezeza Appliance",
                             "Selected that appliance is online-enabled.",
                             "Selected not to use existing customer service account."}) {
    EXPECT_NE(o.log.find(record), std::string::npos) << record << "\n" << o.log;
  }
}

TEST_F(InteractTest, FailedOrderReadKeepsTheResourceNameAndAsksTheRest) {
  struct Case { const char* env; const char* country; const char* region; };
  const Case cases[] = {{"prod", "United Kingdom", "europe-west1"}, {"prod", "Singapore", "asia-southeast1"},
                        {"staging", "Singapore", "asia-east1"}};
  for (const Case& c : cases) {
    env_ = c.env;
    // console order? yes; country; export? no; bucket existing? no;
    // Rudire: existing online SA? no; existing registration SA? no.
    Outcome o = Converse({"Yes", c.country, "No", "No", "No", "No"},
                         "\nAPP-7\nS1\nVelmor-managed encryption key\nbk1\nus\n\nRudire Appliance\n", {},
                         [](Flags&) { return core::New("404 not found \x1b[2J"); });
    ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message();
    EXPECT_EQ(o.flags->ApplianceResource,
              std::string("projects/demo-proj/locations/") + c.region + "/appliances/APP-7");
    EXPECT_TRUE(o.flags->UseVMEK);
    EXPECT_EQ(o.flags->ApplianceType.String(), kRudire);
    EXPECT_EQ(o.flags->TenantRVXPP4SA, "");
    const std::vector<std::string> q = Questions(o.out);
    ASSERT_GE(q.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(q.begin(), q.begin() + 9),
              (std::vector<std::string>{
                  "Did you order the appliance through the Velmor Cloud Console?",
                  "Enter the Appliance ID specified while ordering the appliance (This is also present in the email "
                  "shared by the Tessaly Team):",
                  "Please select the delivery location selected while ordering the appliance",
                  "Could not fetch the information entered while ordering the appliance. ",
                  "The following details will be required to continue",
                  "",
                  "Reason: 404 not found \\x1b[2J",
                  "",
                  "Please enter the session ID (The session ID is shared separately by the Tessaly team):",
              }));
    EXPECT_EQ(q.back(), "Would you like to use an existing service account for Corvane cluster registration?");
    EXPECT_NE(o.log.find("[ERROR]"), std::string::npos);
    EXPECT_NE(o.log.find("could not initialise values from existing resource ### error=404 not found"),
              std::string::npos) << o.log;
  }
}

TEST_F(InteractTest, KeptOrderChoicesSkipTheirQuestions) {
  // The order gave VMEK, a bucket with prefix and the Rudire type.
  const OrderReader order = [](Flags& f) {
    f.SessionID = "S1";
    f.UseVMEK = true;
    f.ExistingBucketName = "landing";
    f.ObjectPrefix = "in \"q\"/";
    f.ApplianceType = Appliance(kRudire);
    return core::Error();
  };
  // console order? yes; country; keep VMEK? yes; keep bucket? yes; online SA?
  // no; registration SA? no.
  Outcome o = Converse({"Yes", "Canada", "Yes", "Yes", "No", "No"}, "APP-1\n", {}, order);
  ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message();
  EXPECT_EQ(o.flags->ApplianceResource, "projects/demo-proj/locations/us-central1/appliances/APP-1");
  EXPECT_TRUE(o.flags->UseVMEK);
  EXPECT_FALSE(o.flags->ExportSession);
  EXPECT_EQ(o.flags->ExistingBucketName, "landing");
  EXPECT_EQ(o.flags->ObjectPrefix, "in \"q\"/");
  EXPECT_EQ(Questions(o.out), (std::vector<std::string>{
      "Did you order the appliance through the Velmor Cloud Console?",
      "Enter the Appliance ID specified while ordering the appliance (This is also present in the email shared by "
      "the Tessaly Team):",
      "Please select the delivery location selected while ordering the appliance",
      "You selected to use a Velmor Managed Encryption Key during ordering. Do you wish to continue with this "
      "selection?",
      "You selected to use the following storage bucket and object prefix during ordering: landing, "
      "\"in \\\"q\\\"/\". Do you wish to continue with this selection?",
      "Would you like to use an existing service account for online transfer?",
      "Would you like to use an existing service account for Corvane cluster registration?",
  }));
  EXPECT_NE(o.log.find("Selected not to use existing service account for corvane registration."), std::string::npos);
}

TEST_F(InteractTest, DeclinedOrderChoicesAreCleared) {
  const OrderReader order = [](Flags& f) {
    f.SessionID = "S1";
    f.ExistingKeyPath = "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1";
    f.ExistingBucketName = "landing";
    f.ObjectPrefix = "in/";
    f.ApplianceType = Appliance(kEnabled);
    f.TenantRVXPP4SA = kTenant;
    return core::Error();
  };
  // console order? yes; country; keep key? no; export? no; keep bucket? no;
  // existing bucket? no; online transfer? no.
  Outcome o = Converse({"Yes", "Germany", "No", "No", "No", "No", "No"},
                       "APP-1\nVelmor-managed encryption key\nfresh-bucket\nnam4\n\n", {}, order);
  ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message();
  EXPECT_EQ(o.flags->ExistingKeyPath, "");
  EXPECT_TRUE(o.flags->UseVMEK);
  EXPECT_EQ(o.flags->ExistingBucketName, "");
  EXPECT_EQ(o.flags->ObjectPrefix, "");
  EXPECT_EQ(o.flags->CreateBucketName, "fresh-bucket");
  EXPECT_EQ(o.flags->CreateBucketLoc, "nam4");
  // Enabled and no online transfer: Disabled, no online-account question.
  EXPECT_EQ(o.flags->ApplianceType.String(), kDisabled);
  const std::vector<std::string> q = Questions(o.out);
  EXPECT_NE(std::find(q.begin(), q.end(),
                      "You selected to use the following key during ordering: "
                      "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1. Do you wish to "
                      "continue with this selection?"),
            q.end());
  EXPECT_EQ(q.back(), "Would you like to setup your project and service accounts for using online transfer?");
}

// The order chose the provider-managed key; the customer declines it and
// picks a key of their own. The provider-managed choice must go: with it left
// set the steps would give it precedence, make no key and name none.
TEST_F(InteractTest, DeclinedProviderKeyGivesWayToTheCustomersKey) {
  const OrderReader order = [](Flags& f) {
    f.SessionID = "S1";
    f.UseVMEK = true;
    f.ExistingBucketName = "landing";
    f.ApplianceType = Appliance(kDisabled);
    f.TenantRVXPP4SA = kTenant;
    return core::Error();
  };
  // console order? yes; country; keep VMEK? no; export? no; existing key? no;
  // keep bucket? yes.
  Outcome o = Converse({"Yes", "Germany", "No", "No", "No", "Yes"},
                       "APP-1\nCustomer-managed encryption key (CMEK)\n2\n", {}, order);
  ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message();
  EXPECT_FALSE(o.flags->UseVMEK);
  EXPECT_TRUE(o.flags->CreateNewKey);
  EXPECT_EQ(o.flags->CreateKMSLoc, "us-east1");
  EXPECT_EQ(o.flags->ExistingKeyPath, "");
  EXPECT_FALSE(o.flags->ExportSession);
  EXPECT_EQ(o.flags->ExistingBucketName, "landing");
  EXPECT_NE(o.log.find("Selected to create new KMS key."), std::string::npos) << o.log;
}

TEST_F(InteractTest, FailuresEndTheFlowWithTheChainOfTexts) {
  struct Case {
    const char* name;
    std::deque<std::string> choices;
    std::string input;
    bool velctl_fails;
    std::string want;
    bool velctl_empty = false;
  };
  const std::vector<Case> cases = {
      {"interrupted first question", {"^C"}, "", false, "failed prompt cloud console order: prompt failed ^C"},
      {"interrupted country", {"Yes", "^C"}, "APP\n", false,
       "failed to get appliance resource name: failed to get locations: locations prompt failed ^C"},
      {"input ends at the session ID", {"No"}, "\n\n", false, "no session ID given: end of input"},
      {"input ends at the appliance ID", {"Yes"}, "", false,
       "failed to get appliance resource name: no appliance ID given: end of input"},
      {"key-ring locations cannot be listed", {"No", "No", "No"}, "S1\nCustomer-managed encryption key (CMEK)\n",
       true, "error selecting key: listing kms locations: exec kms locations list: exit status 1"},
      {"no key-ring location to choose from", {"No", "No", "Yes"}, "S1\nCustomer-managed encryption key (CMEK)\n",
       false,
       "error selecting key: failed to select existing CMEK: listing kms locations: velctl kms locations list gave "
       "no locations",
       true},
      {"key type list ends", {"No", "No"}, "S1\n", false,
       "error selecting key: failed prompt for key type: prompt for key type failed: ^D"},
      {"bucket locations cannot be listed", {"No", "No", "No"}, "S1\nVelmor-managed encryption key\nbkt\n", true,
       "error selecting bucket: failed prompt (Locations): listing bucket locations: exec compute regions list: "
       "exit status 1"},
      {"input ends at the bucket name", {"No", "No", "No"}, "S1\nVelmor-managed encryption key\n", false,
       "error selecting bucket: no bucket name given: end of input"},
      {"appliance type list ends", {"No", "No", "No"}, "S1\nVelmor-managed encryption key\nbkt\nus\n\n", false,
       "error selecting appliance type: failed selecting appliance type: prompt failed ^D"},
      {"input ends at the tenant account", {"No", "No", "No", "No"},
       "S1\nVelmor-managed encryption key\nbkt\nus\n\nRezeza Appliance\n", false,
       "no transfer service account given: end of input"},
  };
  for (const Case& c : cases) {
    velctl_fails_ = c.velctl_fails;
    velctl_empty_ = c.velctl_empty;
    Outcome o = Converse(c.choices, c.input);
    ASSERT_FALSE(o.flags.ok()) << c.name;
    EXPECT_EQ(o.flags.error().Message(), c.want) << c.name;
  }
}

// The appliance type, asked when neither the order nor the export gave it:
// the family, then for a Rezeza appliance its connectivity; each choice is
// recorded, and a list or question that ends fails with its text.
TEST_F(InteractTest, ApplianceTypeQuestions) {
  struct Row {
    const char* name;
    bool export_session;
    std::deque<std::string> choices;  // the connectivity question's answer
    std::string input;                // the family's list
    std::string type;                 // "" when it fails
    std::vector<std::string> questions;
    std::vector<std::string> records;
    std::string error;
  };
  const std::string family_q = "Please select the type of Appliance you ordered";
  const std::string online_q = "Did you order an appliance which has enabled connectivity?";
  const Row rows[] = {
      {"export: offline, nothing asked", true, {}, "", std::string(kDisabled), {}, {}, ""},
      {"Rudire", false, {}, "2\n", std::string(kRudire), {family_q},
       {"INFO Selected Appliance Type ### applianceType=Rudire Appliance"}, ""},
      {"Rezeza with connectivity", false, {"Yes"}, "1\n", std::string(kEnabled), {family_q, online_q},
       {"INFO Selected Appliance Type ### applianceType=Rezeza Appliance",
        "INFO Selected that appliance is online-enabled."},
       ""},
      {"Rezeza without connectivity", false, {"No"}, "1\n", std::string(kDisabled), {family_q, online_q},
       {"INFO Selected Appliance Type ### applianceType=Rezeza Appliance",
        "INFO Selected that appliance is not online-enabled."},
       ""},
      {"the family's list ends", false, {}, "", "", {family_q}, {},
       "failed selecting appliance type: prompt failed ^D"},
      {"the connectivity question is interrupted", false, {"^C"}, "1\n", "", {family_q, online_q},
       {"INFO Selected Appliance Type ### applianceType=Rezeza Appliance"},
       "failed is online enabled: prompt failed ^C"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome o = Script(r.choices, r.input, [&]() -> core::Result<Flags> {
      Flags f;
      f.ExportSession = r.export_session;
      if (core::Error err = interactApplianceType(f)) return err;
      return f;
    });
    if (r.error.empty()) {
      ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message();
      EXPECT_EQ(o.flags->ApplianceType.raw(), r.type);
    } else {
      ASSERT_FALSE(o.flags.ok());
      EXPECT_EQ(o.flags.error().Message(), r.error);
    }
    EXPECT_EQ(Questions(o.out), r.questions);
    std::vector<std::string> records;
    std::istringstream log(o.log);
    for (std::string line; std::getline(log, line);) records.push_back(e2e::LineText(line));
    EXPECT_EQ(records, r.records);
  }
}

// A typed answer is its line without the blanks around it.
TEST_F(InteractTest, TypedAnswersAreTheirWordWithoutTheBlanksAroundIt) {
  // console order? no; export? no; existing bucket? no; enabled connectivity?
  // no.
  Outcome o = Converse({"No", "No", "No", "No"}, std::string("  S-42\n"
                                                             "Velmor-managed encryption key\n"
                                                             "\t new-bucket \n"
                                                             "us\n"
                                                             " in/ \t\n"
                                                             "Rezeza Appliance\n"
                                                             "\t") +
                                                     kTenant + "\n");
  ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message() << "\n" << o.out;
  EXPECT_EQ(o.flags->SessionID, "S-42");
  EXPECT_EQ(o.flags->CreateBucketName, "new-bucket");
  EXPECT_EQ(o.flags->ObjectPrefix, "in/");
  EXPECT_EQ(o.flags->TenantRVXPP4SA, kTenant);
}

// A typed answer of more than one word, a transfer account that is no
// address and a new bucket name the storage service would refuse are each
// said to be refused, with why, and the question is asked again; the next
// answer is taken. An empty line at a required answer is still read past in
// silence.
TEST_F(InteractTest, RefusedTypedAnswersAreSaidAndAskedAgain) {
  const std::string session_q =
      "Please enter the session ID (The session ID is shared separately by the Tessaly team):";
  const std::string bucket_q =
      "Name your bucket. Pick a globally unique, permanent name. Naming guidelines: "
      "https://cloud.velmor.com/storage/docs/buckets#naming";
  const std::string prefix_q = "[Optional] Enter an object prefix or press enter to skip:";
  const std::string tenant_q =
      "Please enter the Velmor-managed Transfer Service Account shared by the Rezeza Appliance support team:";
  // console order? no; export? no; existing bucket? no; enabled
  // connectivity? no.
  Outcome o = Converse({"No", "No", "No", "No"}, std::string("S 42\n\nS-42\n"
                                                             "Velmor-managed encryption key\n"
                                                             "My_Bucket\nab\nnew-bucket\n"
                                                             "us\n"
                                                             "in/ out/\nin/\n"
                                                             "Rezeza Appliance\n") +
                                                     kTenant + " oops\nnot-an-email\n" + kTenant + "\n");
  ASSERT_TRUE(o.flags.ok()) << o.flags.error().Message() << "\n" << o.out;
  EXPECT_EQ(o.flags->SessionID, "S-42");
  EXPECT_EQ(o.flags->CreateBucketName, "new-bucket");
  EXPECT_EQ(o.flags->ObjectPrefix, "in/");
  EXPECT_EQ(o.flags->TenantRVXPP4SA, kTenant);
  EXPECT_EQ(Questions(o.out), (std::vector<std::string>{
      "Did you order the appliance through the Velmor Cloud Console?",
      session_q,
      "\"S 42\" was not taken: it is more than one word.",
      session_q,
      "Is this an export session?",
      "Please select the encryption key type",
      "Would you like to use an existing storage bucket where your data will arrive?",
      bucket_q,
      "\"My_Bucket\" was not taken: it may hold only lower-case letters, digits, \"-\", \"_\" and \".\".",
      bucket_q,
      "\"ab\" was not taken: it must be 3 to 63 characters long (up to 222 when it holds dots).",
      bucket_q,
      "Please wait. Fetching the list of available locations, this can take a few seconds..",
      prefix_q,
      "\"in/ out/\" was not taken: it is more than one word.",
      prefix_q,
      "Please select the type of Appliance you ordered",
      "Did you order an appliance which has enabled connectivity?",
      tenant_q,
      "\"" + std::string(kTenant) + " oops\" was not taken: it is more than one word.",
      tenant_q,
      "\"not-an-email\" was not taken: it is not one service-account address (one \"@\" with text on both sides, "
      "visible characters only).",
      tenant_q,
  }));
}

// End of input after a refused answer ends the run as it would at the
// question's first asking; after a refused object prefix it leaves the
// prefix empty, and the run goes on to end at the next list.
TEST_F(InteractTest, EndOfInputAfterARefusedAnswer) {
  struct Case {
    const char* name;
    std::deque<std::string> choices;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"appliance ID", {"Yes"}, "APP 1\n", "failed to get appliance resource name: no appliance ID given: end of input"},
      {"session ID", {"No"}, "S 1\n", "no session ID given: end of input"},
      {"bucket name", {"No", "No", "No"}, "S1\nVelmor-managed encryption key\nBad_\n",
       "error selecting bucket: no bucket name given: end of input"},
      {"transfer account", {"No", "No", "No", "No"},
       "S1\nVelmor-managed encryption key\nb12\nus\n\nRezeza Appliance\nnobody\n",
       "no transfer service account given: end of input"},
      {"object prefix", {"No", "No", "No"}, "S1\nVelmor-managed encryption key\nb12\nus\na b\n",
       "error selecting appliance type: failed selecting appliance type: prompt failed ^D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Converse(c.choices, c.input);
    ASSERT_FALSE(o.flags.ok());
    EXPECT_EQ(o.flags.error().Message(), c.want);
    EXPECT_NE(o.out.find("was not taken"), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace perm
