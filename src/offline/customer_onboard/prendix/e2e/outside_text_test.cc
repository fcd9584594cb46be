// Text from outside the program in the run's records and on its terminal, and
// answers that lack what was asked: outside text (answers, their error texts,
// order fields, flags, the environment) never begins a line of prendix.log or
// of the process log, never reaches standard output as a control sequence,
// and an answer that does not name what was made or read ends the run at that
// step.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kOutsideOrder[] = "projects/cust-proj/locations/us-central1/appliances/outside";
// After a line feed, a carriage return, ESC and NUL: each would start a line
// (or take over the terminal) if written raw.
const std::string kInjected = std::string("x\nFORGED\rFORGED\x1b]0;FORGED\x07\x1b[2J") + std::string("\0FORGED", 7);
// Command lines and environments cannot hold NUL.
const std::string kInjectedText = "x\nFORGED\rFORGED\x1b[2JFORGED";

std::vector<std::string> OnlineSetup(const std::string& session) {
  return {"--session_id=" + session, "--appliance_type=online", "--use_vmek",
          std::string("--existing_bucket_name=") + kExistingBucket, std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}
std::vector<std::string> OfflineSetup(const std::string& session, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--session_id=" + session, "--appliance_type=offline",
                                   std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}
std::vector<std::string> NewBucketSetup() {
  return OfflineSetup("OUTB", {"--use_vmek", "--create_bucket_name=outside-bucket"});
}
std::vector<std::string> NewKeySetup() {
  return OfflineSetup("OUTK", {"--create_new_cmek", std::string("--existing_bucket_name=") + kExistingBucket});
}
std::vector<std::string> OrderSetup() {
  return {std::string("--appliance_name=") + kOutsideOrder, "--use_vmek",
          std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}

// One fault rule for `service`.
nlohmann::json OneRule(const std::string& service, nlohmann::json rule) {
  rule["service"] = service;
  return nlohmann::json::array({rule});
}

// An order whose output path is `path`.
std::function<void(standin::State&)> OrderWithPath(const std::string& path) {
  return [path](standin::State& s) {
    s.appliances[kOutsideOrder] = {
        {"name", kOutsideOrder},
        {"sessionId", "OUTO"},
        {"onlineEnabled", false},
        {"offlineImportFeature", {{"destination", {{"outputBucket", kExistingBucket}, {"outputPath", path}}}}}};
  };
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct OutsideSource {
  const char* name;
  nlohmann::json faults;
  std::vector<std::string> args;
  std::vector<std::string> env = {};
  int status = 1;
  std::string error = "";  // a part of the error line
  std::function<void(standin::State&)> seed = nullptr;
  bool stops_before_grants = false;
};

void PrintTo(const OutsideSource& c, std::ostream* os) { *os << c.name; }

class OutsideTextTest : public RunTest, public testing::WithParamInterface<OutsideSource> {};

TEST_P(OutsideTextTest, NoLineOfAnyLogOrOfTheTerminalBeginsWithIt) {
  const OutsideSource& c = GetParam();
  world().Reset(c.seed);
  if (!c.faults.empty()) world().SetFaults(c.faults);
  const RunResult r = RunFlags(c.args, c.env);
  EXPECT_EQ(r.status, c.status) << r.out;
  if (!c.error.empty()) {
    EXPECT_NE(r.out.find("\nError: " + c.error), std::string::npos) << r.out;
  }

  std::map<std::string, std::string> outputs = {{"standard output", r.out},
                                                {"prendix.log", HomeFile("prendix.log")}};
  // The process log and its links, wherever the run wrote them below TMPDIR.
  for (const auto& entry : fs::recursive_directory_iterator(scratch_)) {
    // The run's standard output, kept there by the fixture, is the terminal.
    const std::string name = entry.path().string();
    if (!entry.is_regular_file()) continue;
    outputs[name == scratch_ + "/stdout" ? "standard output" : name] = FileText(entry.path());
  }
  ASSERT_FALSE(outputs["prendix.log"].empty());
  for (const auto& [where, text] : outputs) {
    // The terminal keeps the line feeds of what it shows (an error text reads
    // as it was written); a record is one line, so none begins a record.
    if (where != "standard output") {
      for (const std::string& line : SplitLines(text)) {
        EXPECT_FALSE(line.starts_with("FORGED")) << where << ": " << line;
      }
    }
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\0\r", 4)), std::string::npos) << where;
  }
  if (c.stops_before_grants) {
    for (const std::string& request : world().RequestLines()) {
      EXPECT_TRUE(request.find("SetIamPolicy") == std::string::npos && request.find(":setIamPolicy") == std::string::npos &&
                  !request.starts_with("storage PUT"))
          << request;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OutsideTextTest,
    testing::Values(
        // Addresses in answers, which the run would grant roles to.
        OutsideSource{"ServiceAgentAddress",
                      OneRule("storagetransfer", {{"status", 200},
                                                  {"body",
                                                   {{"accountEmail", "agent@demo.iam.velmorserviceaccount.com" + kInjected},
                                                    {"subjectId", "1"}}}}),
                      OnlineSetup("OUTA"), {}, 1, "", nullptr, true},
        OutsideSource{"CreatedAccountAddress",
                      OneRule("iam", {{"method", "POST"},
                                      {"status", 200},
                                      {"body",
                                       {{"name", "projects/cust-proj/serviceAccounts/x"},
                                        {"email", "x@cust-proj.iam.velmorserviceaccount.com" + kInjected}}}}),
                      OnlineSetup("OUTC"), {}, 1, "", nullptr, true},
        // The error texts of each service.
        OutsideSource{"StorageErrorText", OneRule("storage", {{"status", 403}, {"message", kInjected}}),
                      NewBucketSetup()},
        OutsideSource{"TokenErrorText",
                      OneRule("oauth", {{"status", 400},
                                        {"body", {{"error", "invalid_grant"}, {"error_description", kInjected}}}}),
                      NewBucketSetup()},
        OutsideSource{"KeyManagementErrorText",
                      OneRule("kms", {{"status", "PERMISSION_DENIED"}, {"message", kInjected}}), NewKeySetup()},
        OutsideSource{"IamErrorText", OneRule("iam", {{"status", 403}, {"message", kInjected}}), OnlineSetup("OUTI")},
        OutsideSource{"ServiceUsageErrorText", OneRule("serviceusage", {{"status", 403}, {"message", kInjected}}),
                      OnlineSetup("OUTU")},
        OutsideSource{"ServiceUsageOperationErrorText",
                      OneRule("serviceusage", {{"status", 200},
                                               {"body",
                                                {{"name", "operations/x"},
                                                 {"done", true},
                                                 {"error", {{"code", 9}, {"message", kInjected}}}}}}),
                      OnlineSetup("OUTV"), {}, 1,
                      "enable APIs in project: enable API \"pubsub.velmorapis.com\" in project \"cust-proj\": "
                      "Error 400: x\nFORGED\\rFORGED\\x1b]0;FORGED\\x07\\x1b[2J\\x00FORGED\n"},
        OutsideSource{"OrderErrorText",
                      OneRule("appliance", {{"status", 500}, {"body", {{"error", {{"code", 500}, {"message", kInjected}}}}}}),
                      OrderSetup()},
        OutsideSource{"OrderErrorBody", OneRule("appliance", {{"status", 502}, {"raw_body", "<html>" + kInjected}}),
                      OrderSetup()},
        // An order field, a string flag, an environment variable and a session ID.
        OutsideSource{"OrderOutputPath", nlohmann::json::array(), OrderSetup(), {}, 0, "", OrderWithPath(kInjected)},
        OutsideSource{"ObjectPrefixFlag", nlohmann::json::array(),
                      OfflineSetup("OUTP", {"--use_vmek", std::string("--existing_bucket_name=") + kExistingBucket,
                                            "--object_prefix=" + kInjectedText}),
                      {}, 0},
        OutsideSource{"CredentialsVariable", nlohmann::json::array(), NewBucketSetup(),
                      {"VELMOR_APPLICATION_CREDENTIALS=/nonexistent/" + kInjectedText}},
        OutsideSource{"RefusedSessionID", nlohmann::json::array(),
                      OfflineSetup(kInjectedText, {"--use_vmek", std::string("--existing_bucket_name=") + kExistingBucket}),
                      {}, 1, "invalid session ID"}),
    [](const testing::TestParamInfo<OutsideSource>& info) { return std::string(info.param.name); });

using OrderErrorBodyTest = RunTest;

// A long error body of the order service is quoted to its first kilobyte.
TEST_F(OrderErrorBodyTest, IsCutAfterItsFirstKilobyte) {
  world().SetFaults(OneRule("appliance", {{"status", 502}, {"raw_body", std::string(64 << 10, 'y')}}));
  const RunResult r = RunFlags(OrderSetup());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(std::string(1024, 'y') + "...\n"), std::string::npos) << r.out.size();
  EXPECT_LT(r.out.size(), 2048u);
  EXPECT_LT(HomeFile("prendix.log").size(), 8192u);
}

// A long message (64 KiB) in a JSON error answer is quoted to its first kilobyte,
// with the cut marked, on the terminal and in the log; so are an order
// error's details and its list of errors, and a key-management status
// message (a call's status travels in a header: 7,000 bytes is what fits).
// The cut leaves a character it would split out whole.
TEST_F(OrderErrorBodyTest, LongErrorMessagesAreCutAfterTheirFirstKilobyte) {
  const std::string huge(64 << 10, 'y');
  const std::string cut = std::string(64, 'y') + "...";
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) items.push_back({{"reason", ""}, {"message", std::string(100, 'y')}});
  const auto order_error = [](nlohmann::json error) {
    error["code"] = 500;
    error["message"] = "m";
    return OneRule("appliance", {{"status", 500}, {"body", {{"error", error}}}});
  };
  struct Case {
    const char* name;
    nlohmann::json faults;
    std::vector<std::string> args;
    std::string cut;  // what the output holds where the text was cut
  } cases[] = {
      {"order", OneRule("appliance", {{"status", 500}, {"body", {{"error", {{"code", 500}, {"message", huge}}}}}}),
       OrderSetup(), cut},
      {"order details", order_error({{"details", {huge}}}), OrderSetup(), cut},
      // Lines of 120 bytes: the ninth reaches the first kilobyte, and the
      // rest is left out.
      {"order errors", order_error({{"errors", items}}), OrderSetup(), std::string(100, 'y') + "\n...\n"},
      {"token", OneRule("oauth", {{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", huge}}}}),
       NewBucketSetup(), cut},
      {"enable", OneRule("serviceusage", {{"status", 403}, {"message", huge}}), OnlineSetup("CUTE"), cut},
      {"account create", OneRule("iam", {{"status", 403}, {"message", huge}}), OnlineSetup("CUTA"), cut},
      {"bucket", OneRule("storage", {{"status", 403}, {"message", huge}}), NewBucketSetup(), cut},
      {"key management", OneRule("kms", {{"status", "PERMISSION_DENIED"}, {"message", std::string(7000, 'y')}}),
       NewKeySetup(), cut},
      {"character at the limit",
       OneRule("storage", {{"status", 403}, {"message", std::string(1023, 'y') + "\u00e9" + std::string(4096, 'y')}}),
       NewBucketSetup(), std::string(1023, 'y') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ + "/prendix.log");
    world().SetFaults(c.faults);
    const RunResult r = RunFlags(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.cut), std::string::npos) << r.out.substr(0, 512);
    EXPECT_LT(r.out.size(), 4096u);
    EXPECT_LT(HomeFile("prendix.log").size(), 16384u);
  }
}

struct MissingAnswer {
  const char* name;
  nlohmann::json faults;
  std::vector<std::string> args;
  std::string request;  // the last request of the run (a prefix of it)
  std::string announced;  // what the step prints when it succeeds
};

void PrintTo(const MissingAnswer& c, std::ostream* os) { *os << c.name; }

class AnswerIdentityTest : public RunTest, public testing::WithParamInterface<MissingAnswer> {};

TEST_P(AnswerIdentityTest, AnAnswerThatLacksWhatWasAskedEndsTheRunThere) {
  const MissingAnswer& c = GetParam();
  world().Reset(OrderWithPath("in/"));
  world().SetFaults(c.faults);
  const RunResult r = RunFlags(c.args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\nError: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(c.announced), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Added"), std::string::npos) << r.out;
  const std::vector<std::string> requests = world().RequestLines();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().starts_with(c.request)) << requests.back();
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with("-output.txt")) << entry.path();
  }
}

const nlohmann::json kEmptyObject = nlohmann::json::object();

INSTANTIATE_TEST_SUITE_P(
    Requests, AnswerIdentityTest,
    testing::Values(
        MissingAnswer{"EnableAnsweredEmpty", OneRule("serviceusage", {{"status", 200}, {"body", kEmptyObject}}),
                      OnlineSetup("IDE1"), "serviceusage POST /v1/projects/cust-proj/services/pubsub.", "Enabled APIs"},
        MissingAnswer{"EnableAnsweredWithNoBody", OneRule("serviceusage", {{"status", 200}, {"raw_body", ""}}),
                      OnlineSetup("IDE2"), "serviceusage POST /v1/projects/cust-proj/services/pubsub.", "Enabled APIs"},
        MissingAnswer{"BucketCreateAnsweredEmpty",
                      OneRule("storage", {{"method", "POST"}, {"status", 200}, {"body", kEmptyObject}}),
                      NewBucketSetup(), "storage POST /storage/v1/b", "Created bucket"},
        MissingAnswer{"BucketCreateAnsweredWithNoBody",
                      OneRule("storage", {{"method", "POST"}, {"status", 200}, {"raw_body", ""}}), NewBucketSetup(),
                      "storage POST /storage/v1/b", "Created bucket"},
        MissingAnswer{"AccountCreateAnsweredEmpty",
                      OneRule("iam", {{"method", "POST"}, {"status", 200}, {"body", kEmptyObject}}),
                      OnlineSetup("IDA1"), "iam POST /v1/projects/cust-proj/serviceAccounts", "Created service account"},
        MissingAnswer{"AccountCreateAnsweredWithNoBody",
                      OneRule("iam", {{"method", "POST"}, {"status", 200}, {"raw_body", ""}}), OnlineSetup("IDA2"),
                      "iam POST /v1/projects/cust-proj/serviceAccounts", "Created service account"},
        MissingAnswer{"ExistingAccountAnsweredEmpty",
                      nlohmann::json::array({{{"service", "iam"}, {"method", "POST"}, {"status", 409}},
                                             {{"service", "iam"}, {"method", "GET"}, {"status", 200}, {"body", kEmptyObject}}}),
                      OnlineSetup("IDA3"), "iam GET /v1/projects/-/serviceAccounts/", "Created service account"},
        MissingAnswer{"ServiceAgentAnsweredEmpty",
                      OneRule("storagetransfer", {{"status", 200}, {"body", kEmptyObject}}), OnlineSetup("IDS1"),
                      "storagetransfer GET /v1/velmorServiceAccounts/cust-proj", "Created RVXP P4SA"},
        MissingAnswer{"ServiceAgentAnsweredWithNoBody", OneRule("storagetransfer", {{"status", 200}, {"raw_body", ""}}),
                      OnlineSetup("IDS2"), "storagetransfer GET /v1/velmorServiceAccounts/cust-proj", "Created RVXP P4SA"},
        MissingAnswer{"KeyRingCreateAnsweredEmptyOk", OneRule("kms", {{"method", "CreateKeyRing"}, {"status", "OK"}}),
                      NewKeySetup(), "kms CreateKeyRing projects/cust-proj/locations/global", "Created new key"},
        MissingAnswer{"KeyCreateAnsweredEmptyOk", OneRule("kms", {{"method", "CreateCryptoKey"}, {"status", "OK"}}),
                      NewKeySetup(), "kms CreateCryptoKey projects/cust-proj/locations/global/keyRings/LA-OUTK-ring", "Created new key"},
        MissingAnswer{"PublicKeyAnsweredEmptyOk", OneRule("kms", {{"method", "GetPublicKey"}, {"status", "OK"}}),
                      NewKeySetup(),
                      "kms GetPublicKey projects/cust-proj/locations/global/keyRings/LA-OUTK-ring/cryptoKeys/LA-OUTK-key/"
                      "cryptoKeyVersions/1",
                      "Created new key"},
        MissingAnswer{"OrderAnsweredNull", OneRule("appliance", {{"status", 200}, {"raw_body", "null"}}), OrderSetup(),
                      std::string("appliance GET /v1alpha1/") + kOutsideOrder, "Created"},
        MissingAnswer{"OrderAnsweredEmpty", OneRule("appliance", {{"status", 200}, {"body", kEmptyObject}}),
                      OrderSetup(), std::string("appliance GET /v1alpha1/") + kOutsideOrder, "Created"},
        MissingAnswer{"OrderAnsweredWithNoBody", OneRule("appliance", {{"status", 200}, {"raw_body", ""}}),
                      OrderSetup(), std::string("appliance GET /v1alpha1/") + kOutsideOrder, "Created"}),
    [](const testing::TestParamInfo<MissingAnswer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
