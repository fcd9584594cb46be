// Runs that meet answers of the wrong shape or values that cannot be sent:
// every one ends as a failed run (status 1, one "Error:" line, the ERROR
// record, no summary), never as a crash, and a policy the tool could not read
// whole is never written.
#include <algorithm>
#include <filesystem>
#include <map>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

constexpr char kOrder[] = "projects/cust-proj/locations/us-central1/appliances/forged";
constexpr char kKeyAdmin[] = "user:keeper@example.com";

// An enabled key version whose key policy already binds someone, and an order
// whose session ID would forge log lines.
void Seed(standin::State& s) {
  namespace kms = velmor::cloud::kms::v1;
  s.key_rings.insert("projects/cust-proj/locations/global/keyRings/ring1");
  standin::CryptoKey k;
  k.name = kKey;
  k.purpose = kms::CryptoKey::ASYMMETRIC_DECRYPT;
  k.algorithm = kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256;
  k.protection_level = kms::SOFTWARE;
  k.next_version = 4;
  standin::Binding admin;
  admin.role = "roles/cloudkms.admin";
  admin.members = {kKeyAdmin};
  k.policy.bindings.push_back(admin);
  s.keys[kKey] = k;
  standin::KeyVersion v;
  v.name = kVersion;
  s.versions[v.name] = v;
  s.appliances[kOrder] = {{"name", kOrder}, {"sessionId", "S1\nINFO forged line"}, {"onlineEnabled", true}};
}

// The stored policies, to show that none was written.
std::map<std::string, nlohmann::json> Stored(StandinWorld& world) {
  std::map<std::string, nlohmann::json> p;
  world.Inspect([&](const standin::State& s) {
    p["project"] = standin::PolicyToJson(s.projects.at(kProject).policy);
    p["bucket"] = standin::PolicyToJson(s.buckets.at(kExistingBucket).policy);
    p["key"] = standin::PolicyToJson(s.keys.at(kKey).policy);
  });
  return p;
}

// An online run with an existing key and bucket: it enables APIs, creates the
// customer account, asks for the transfer agent, and grants on the key, the
// bucket and the project.
std::vector<std::string> OnlineRun(const std::string& session = "FAULT1") {
  return {"--session_id=" + session, "--appliance_type=online", std::string("--existing_key_path=") + kVersion,
          std::string("--existing_bucket_name=") + kExistingBucket,
          std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}

struct Case {
  const char* name;
  const char* faults;              // fault rules (JSON), or empty
  std::vector<std::string> args;   // the run's flags
  std::string error;               // a part of the error line
  bool no_request = false;         // refused before any request (token exchanges included)
  std::string kept = "";           // the policy the tool refused to write: "project", "bucket" or "key"
};

std::string Print(const testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FaultAnswersTest : public RunTest, public testing::WithParamInterface<Case> {};

TEST_P(FaultAnswersTest, EndsAsAFailedRunAndWritesNoPolicyItDidNotReadWhole) {
  const Case& c = GetParam();
  world().Reset(Seed);
  if (*c.faults != '\0') world().SetFaults(nlohmann::json::parse(c.faults));
  const auto before = Stored(world());
  const RunResult r = RunFlags(c.args);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const size_t error = r.out.find("\nError: ");
  ASSERT_NE(error, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nError: ", error + 1), std::string::npos) << r.out;
  const std::string line = r.out.substr(error + 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(line.ends_with("\n")) << r.out;
  EXPECT_NE(line.find(c.error), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;

  const std::vector<std::string> log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(LineText(log.back()).starts_with("ERROR Operation could not be completed ### error=")) << log.back();
  for (const std::string& l : log) EXPECT_FALSE(l.starts_with("INFO forged line")) << l;
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with("-output.txt")) << entry.path();
  }
  if (!c.kept.empty()) {
    EXPECT_EQ(Stored(world()).at(c.kept), before.at(c.kept)) << c.kept;
  }
  if (c.no_request) {
    EXPECT_TRUE(world().Requests(/*with_tokens=*/true).empty());
    EXPECT_EQ(Stored(world()), before);
  }
}

const auto kNotUtf8 = [](std::string flag, std::string value) {
  std::vector<std::string> args = OnlineRun();
  // One bucket flag at a time: a new bucket replaces the existing one.
  if (flag == "create_bucket_name") std::erase_if(args, [](const std::string& a) { return a.starts_with("--existing_bucket_name="); });
  args.push_back("--" + flag + "=" + value);
  return args;
};

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultAnswersTest,
    testing::Values(
        // Answers that are JSON but not an object.
        Case{"AccountCreateAnsweredWithAText",
             R"([{"service": "iam", "method": "POST", "status": 200, "body": "x"}])", OnlineRun(),
             "the answer is not a JSON object", false},
        Case{"AccountCreateAnsweredWithAList",
             R"([{"service": "iam", "method": "POST", "status": 200, "body": [1, 2]}])", OnlineRun(),
             "the answer is not a JSON object", false},
        Case{"TransferAgentAnsweredWithAText",
             R"([{"service": "storagetransfer", "status": 200, "body": "x"}])", OnlineRun(),
             "the answer is not a JSON object", false},
        // Policy reads that are not a whole policy, and writes not answered
        // with one.
        Case{"ProjectPolicyReadAnsweredEmpty",
             R"([{"service": "resourcemanager", "path": "*:getIamPolicy", "status": 200, "body": {}}])", OnlineRun(),
             "getting IAM policy for project \"cust-proj\": generic::internal: the project policy answer has no etag", false, "project"},
        Case{"ProjectPolicyWriteAnsweredWithAText",
             R"([{"service": "resourcemanager", "path": "*:setIamPolicy", "status": 200, "body": "x"}])", OnlineRun(),
             "the answer is not a JSON object", false, "project"},
        Case{"ProjectPolicyWriteAnsweredEmpty",
             R"([{"service": "resourcemanager", "path": "*:setIamPolicy", "status": 200, "body": {}}])", OnlineRun(),
             "the answer to the project policy write has no etag", false, "project"},
        Case{"BucketPolicyReadAnsweredEmpty",
             R"([{"service": "storage", "method": "GET", "path": "*/iam", "status": 200, "body": {}}])", OnlineRun(),
             "bucket \"landing-bucket\" get policy: generic::internal: the bucket policy answer has no etag", false, "bucket"},
        Case{"BucketPolicyWriteAnsweredEmpty",
             R"([{"service": "storage", "method": "PUT", "path": "*/iam", "status": 200, "body": {}}])", OnlineRun(),
             "the answer to the bucket policy write has no etag", false, "bucket"},
        Case{"KeyPolicyReadAnsweredWithAnEmptyPolicy",
             R"([{"service": "kms", "method": "GetIamPolicy", "status": 0}])", OnlineRun(),
             "iam policy for key \"" + std::string(kKey) + "\": generic::internal: the key policy answer has no etag", false, "key"},
        Case{"KeyPolicyWriteAnsweredWithAnEmptyPolicy",
             R"([{"service": "kms", "method": "SetIamPolicy", "status": 0}])", OnlineRun(),
             "the answer to the key policy write has no etag", false, "key"},
        // Values that are not valid UTF-8, and a session ID with a line feed.
        Case{"SessionIDNotUtf8", "", OnlineRun("SID\xff"), "invalid session ID \"SID\\xff\": it is not valid UTF-8", true},
        Case{"TransferAccountNotUtf8", "", kNotUtf8("tenant_rvxp_p4sa", "a\xff@x"),
             "invalid transfer service account \"a\\xff@x\"", true},
        Case{"NewBucketNameNotUtf8", "", kNotUtf8("create_bucket_name", "b\xc3"), "invalid new bucket name", true},
        Case{"NewBucketLocationNotUtf8", "",
             [] {
               std::vector<std::string> a = kNotUtf8("create_bucket_name", "new-bucket");
               a.push_back("--create_bucket_loc=U\xffS");
               return a;
             }(),
             "invalid new bucket location \"U\\xffS\"", true},
        Case{"CustomerAccountNotUtf8", "", kNotUtf8("existing_customer_sa", "c\xfe@x"),
             "invalid existing customer service account", true},
        Case{"SessionIDWithALineFeed", "", OnlineRun("S1\nINFO forged line"),
             "invalid session ID \"S1\\nINFO forged line\": it cannot contain a control character", true}),
    Print);

// From an order, the session ID is refused after reading the order and before
// any other request.
using OrderFaultTest = RunTest;

TEST_F(OrderFaultTest, SessionIDWithALineFeedIsRefusedBeforeAnyStep) {
  world().Reset(Seed);
  const RunResult r = RunFlags({std::string("--appliance_name=") + kOrder, "--use_vmek",
                                std::string("--existing_bucket_name=") + kExistingBucket});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nError: invalid session ID \"S1\\nINFO forged line\": it cannot contain a control character\n");
  EXPECT_EQ(world().RequestLines(), std::vector<std::string>{std::string("appliance GET /v1alpha1/") + kOrder});
  for (const std::string& l : LogLines()) EXPECT_FALSE(l.starts_with("INFO forged line")) << l;
  EXPECT_TRUE(LineText(LogLines().back()).starts_with("ERROR Operation could not be completed ### error="));
}

}  // namespace
}  // namespace e2e
