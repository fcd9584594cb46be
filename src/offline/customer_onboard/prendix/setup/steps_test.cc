// The cloud steps against the cloud stand-in with a fake clock: the operation
// an API enable is answered with, the key version a rerun adopts, retry
// budgets of the bucket and project grants and the full error texts, policies
// with conditional bindings, a policy another writer changes between read and
// write, and the bucket-choice check.
#include "offline/customer_onboard/prendix/setup/steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/customer_onboard/prendix/output/output.h"
#include "offline/customer_onboard/prendix/perm/grants.h"
#include "offline/customer_onboard/prendix/setup/step_capture.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"
#include "util/retry/backoff.h"
#include "util/status/classify.h"

namespace prendix {
namespace {

using std::chrono::seconds;

constexpr char kAppliance[] = "la-s1@rezeza-appliance-taviko.iam.velmorserviceaccount.com";

class GrantStepTest : public e2e::StepTest {
 protected:
  void SetUp() override {
    e2e::StepTest::SetUp();
    flags_.SessionID = "S1";
    flags_.ApplianceType = perm::Appliance(perm::kDisabled);
    flags_.UseVMEK = true;
    flags_.TenantRVXPP4SA = e2e::kTenantAgent;
    res_.Bucket = e2e::kExistingBucket;
    // The setup command's log would otherwise share standard output with the
    // progress lines under test.
    // One file per test process: ctest runs them side by side.
    log_path_ = testing::TempDir() + "/steps_test-prendix-" + std::to_string(getpid()) + ".log";
    auto closer = extlog::OutputToFile(log_path_);
    ASSERT_TRUE(closer.ok());
    close_log_ = *closer;
  }
  void TearDown() override {
    if (close_log_) close_log_();
    std::remove(log_path_.c_str());
  }
  core::Error Grant() {
    return GrantPermissions(ctx_, flags_, client_, res_, e2e::kProject, "rezeza-appliance-taviko", "prod");
  }

  perm::Flags flags_;
  perm::Resources res_;
  std::string log_path_;
  extlog::Closer close_log_;
  // No jitter: every retry wait is exactly the backoff policy's.
  core::Replaceable<uint64_t()>::Scoped no_jitter_ = retry::RandomOp().ScopedReplace([] { return uint64_t{0}; });
};

TEST_F(GrantStepTest, BucketWriteRecoversAfterThreeFailures) {
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "storage", "method": "PUT", "status": 503, "times": 3}])"));
  testing::internal::CaptureStdout();
  core::Error err = Grant();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(world_.RequestLines().size(), 2u * 4 + 2);
  EXPECT_EQ(clock_.waits(), (std::vector<core::Duration>{std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(1300),
                                                         std::chrono::milliseconds(1690)}));
  EXPECT_EQ(out, std::string("\nAdded \"serviceAccount:") + kAppliance +
                     "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"" +
                     "\nAdded \"serviceAccount:" + e2e::kTenantAgent +
                     "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"");
}

using ApiStepTest = GrantStepTest;

// The operation an enable is answered with: done with an error (a project
// without a billing account) it fails the step with the service's error,
// before any other API is asked for and with nothing announced; done without
// an error, or not yet done (not waited for), the API counts as enabled.
TEST_F(ApiStepTest, AnEnableDoneWithAnErrorFailsTheStep) {
  struct Case {
    const char* name;
    std::function<void(standin::Project&)> set;
    std::vector<std::string> enabled;  // the APIs asked for
    std::string error;                 // empty: the step succeeds
  };
  const std::vector<std::string> online = {"pubsub", "storagetransfer", "monitoring"};
  const Case cases[] = {
      {"done with an error", [](standin::Project& p) { p.billing = false; }, {"pubsub"},
       "enable APIs in project: enable API \"pubsub.velmorapis.com\" in project \"cust-proj\": Error 400: Billing "
       "account for project 4242 is not found."},
      {"done without one", [](standin::Project&) {}, online, ""},
      {"not done", [](standin::Project& p) { p.pending_enables = true; }, online, ""},
  };
  flags_.ApplianceType = perm::Appliance(perm::kEnabled);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.Reset([&](standin::State& s) { c.set(s.projects.at(e2e::kProject)); });
    testing::internal::CaptureStdout();
    core::Error err = EnableAPIs(ctx_, flags_, client_, e2e::kProject);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (const std::string& api : c.enabled) {
      lines.push_back("serviceusage POST /v1/projects/cust-proj/services/" + api + ".velmorapis.com:enable");
    }
    EXPECT_EQ(world_.RequestLines(), lines);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out, "\nEnabled APIs [\"pubsub.velmorapis.com\" \"storagetransfer.velmorapis.com\" "
                     "\"monitoring.velmorapis.com\"] in project \"cust-proj\"");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(out, "");
    }
  }
}

// A policy write that always fails is tried five times, with the waits of
// the backoff policy (1 s, then 1.3 times longer; jitter pinned to none)
// between the attempts, and the last error in the text.
TEST_F(GrantStepTest, PolicyWriteThatAlwaysFailsMakesFiveAttempts) {
  struct Case {
    const char* name;
    std::function<void(perm::Flags&, perm::Resources&)> set;
    const char* faults;
    std::vector<std::string> lines;
    std::string message;
    std::string out;
  };
  const std::string bucket_get = "storage GET /storage/v1/b/landing-bucket/iam";
  const std::string bucket_put = "storage PUT /storage/v1/b/landing-bucket/iam";
  const std::string project_get = "resourcemanager POST /v1/projects/cust-proj:getIamPolicy";
  const std::string project_set = "resourcemanager POST /v1/projects/cust-proj:setIamPolicy";
  const Case cases[] = {
      {"bucket", [](perm::Flags&, perm::Resources&) {},
       R"([{"service": "storage", "method": "PUT", "status": 503, "message": "try later"}])",
       {bucket_get, bucket_put, bucket_get, bucket_put, bucket_get, bucket_put, bucket_get, bucket_put, bucket_get,
        bucket_put},
       std::string("granting permission on bucket: add bucket IAM failed for bucket \"landing-bucket\", grant role "
                   "\"roles/storage.admin\" to service account \"") +
           kAppliance +
           "\": failed to update IAM policy for bucket \"landing-bucket\" after retrying 5 times with error retry "
           "budget exhausted (5 attempts): attempt 5 of 5, bucket \"landing-bucket\" set policy: Error 503: try "
           "later, invalid",
       ""},
      {"project",
       [](perm::Flags& f, perm::Resources& r) {
         f.ApplianceType = perm::Appliance(perm::kEnabled);
         r.ServiceAccount = "la-s1@cust-proj.iam.velmorserviceaccount.com";
         r.RVXPP4SA = e2e::kServiceAgent;
       },
       R"([{"service": "resourcemanager", "path": "*:setIamPolicy", "status": 409, "message": "busy"}])",
       // The four bucket grants succeed first.
       {bucket_get, bucket_put, bucket_get, bucket_put, bucket_get, bucket_put, bucket_get, bucket_put, project_get,
        project_set, project_get, project_set, project_get, project_set, project_get, project_set, project_get,
        project_set},
       std::string("granting ") + e2e::kServiceAgent +
           " permission on project: setting IAM policy for project \"cust-proj\" after retrying 5 times: retry budget "
           "exhausted (5 attempts): setting IAM policy for project \"cust-proj\": Error 409: busy (attempt #5/5)",
       []() {
         std::string added;
         for (std::string account : {std::string(kAppliance), std::string(e2e::kTenantAgent),
                                     std::string("la-s1@cust-proj.iam.velmorserviceaccount.com"),
                                     std::string(e2e::kServiceAgent)}) {
           added += "\nAdded \"serviceAccount:" + account +
                    "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"";
         }
         return added;
       }()},
  };
  const std::vector<core::Duration> waits = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1300),
                                             std::chrono::milliseconds(1690), std::chrono::milliseconds(2197)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::StepTest::SetUp();
    core::FakeClock clock;
    flags_.ApplianceType = perm::Appliance(perm::kDisabled);
    res_ = {};
    res_.Bucket = e2e::kExistingBucket;
    c.set(flags_, res_);
    world_.SetFaults(nlohmann::json::parse(c.faults));
    testing::internal::CaptureStdout();
    core::Error err = Grant();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(world_.RequestLines(), c.lines);
    EXPECT_EQ(clock.waits(), waits);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(GrantStepTest, BucketNameWithPathChangesTheBucketOnly) {
  res_.Bucket = std::string(e2e::kExistingBucket) + "/some/prefix";
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "storage", "method": "PUT", "status": 400, "message": "bad"}])"));
  core::Error err = Grant();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "granting permission on bucket: add bucket IAM failed for bucket \"landing-bucket/some/prefix\", "))
      << err.Message();
  EXPECT_EQ(world_.RequestLines().front(), "storage GET /storage/v1/b/landing-bucket/iam");
}

// The policies of a customer who uses IAM conditions: a conditional binding of
// the very role the run grants, on the bucket and on the key.
standin::Policy ConditionalPolicy(const std::string& role, const std::string& member) {
  standin::Policy p;
  p.version = 3;
  p.bindings.push_back(standin::Binding{"roles/owner", {e2e::Member(e2e::kDeployer)}, nullptr});
  const nlohmann::json condition = {{"expression", "request.time < timestamp(\"2030-01-01T00:00:00Z\")"},
                                    {"title", "until 2030"},
                                    {"description", ""}};
  p.bindings.push_back(standin::Binding{role, {member}, condition});
  return p;
}

// One line per binding: role, members, and the condition's JSON when there is one.
std::vector<std::string> Bindings(const standin::Policy& p) {
  std::vector<std::string> lines;
  for (const standin::Binding& b : p.bindings) {
    std::string line = b.role + ":";
    for (const std::string& m : b.members) line += " " + m;
    if (!b.condition.is_null()) line += " if " + b.condition.dump();
    lines.push_back(line);
  }
  return lines;
}

// A customer's IAM conditions on the landing bucket, the key and the project
// stop nothing: each policy is read at version 3 and written back at that
// version with the conditional binding as it was; the run's members go into
// unconditional bindings.
TEST_F(GrantStepTest, PoliciesWithConditionalBindingsAreGrantedAndKeepTheirConditions) {
  const std::string contractor = "user:contractor@example.com";
  world_.Reset([&](standin::State& s) {
    s.buckets.at(e2e::kExistingBucket).policy = ConditionalPolicy("roles/storage.admin", contractor);
    e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", e2e::kKey, {{"3", true}});
    s.keys.at(e2e::kKey).policy = ConditionalPolicy("roles/cloudkms.publicKeyViewer", contractor);
    s.projects.at(e2e::kProject).policy = ConditionalPolicy("roles/pubsub.editor", contractor);
  });
  flags_.UseVMEK = false;
  res_.Key = perm::Key{e2e::kKey, e2e::kVersion};
  testing::internal::CaptureStdout();
  core::Error err = Grant();
  if (!err) err = perm::ProjectPermission(ctx_, client_, e2e::kProject, e2e::kServiceAgent, perm::RVXPRoles());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(clock_.waits(), std::vector<core::Duration>{}) << "every policy read and written at the first attempt";
  const nlohmann::json conditional = {
      {"role", "roles/pubsub.editor"},
      {"members", {contractor}},
      {"condition", ConditionalPolicy("roles/pubsub.editor", contractor).bindings.back().condition}};
  const std::vector<nlohmann::json> requests = world_.Requests();
  ASSERT_GE(requests.size(), 2u);
  const nlohmann::json& read = requests[requests.size() - 2];
  const nlohmann::json& write = requests.back();
  EXPECT_EQ(read["path"], "/v1/projects/cust-proj:getIamPolicy");
  EXPECT_EQ(read["body"], (nlohmann::json{{"options", {{"requestedPolicyVersion", 3}}}}));
  EXPECT_EQ(write["path"], "/v1/projects/cust-proj:setIamPolicy");
  EXPECT_EQ(write["body"]["policy"]["version"], 3);
  EXPECT_EQ(write["body"]["policy"]["bindings"][1], conditional);
  const std::string condition =
      " if {\"description\":\"\",\"expression\":\"request.time < timestamp(\\\"2030-01-01T00:00:00Z\\\")\",\"title\":"
      "\"until 2030\"}";
  const std::string owner = "roles/owner: " + e2e::Member(e2e::kDeployer);
  world_.Inspect([&](const standin::State& s) {
    const standin::Policy& bucket = s.buckets.at(e2e::kExistingBucket).policy;
    EXPECT_EQ(bucket.version, 3);
    EXPECT_EQ(Bindings(bucket),
              (std::vector<std::string>{owner, "roles/storage.admin: " + contractor + condition,
                                        "roles/storage.admin: " + e2e::Member(kAppliance) + " " +
                                            e2e::Member(e2e::kTenantAgent)}));
    const standin::Policy& key = s.keys.at(e2e::kKey).policy;
    EXPECT_EQ(key.version, 3);
    EXPECT_EQ(Bindings(key), (std::vector<std::string>{owner, "roles/cloudkms.publicKeyViewer: " + contractor + condition,
                                                       "roles/cloudkms.publicKeyViewer: " + e2e::Member(kAppliance),
                                                       "roles/cloudkms.cryptoKeyDecrypter: " + e2e::Member(kAppliance)}));
    const standin::Policy& project = s.projects.at(e2e::kProject).policy;
    EXPECT_EQ(project.version, 3);
    EXPECT_EQ(Bindings(project),
              (std::vector<std::string>{owner, "roles/pubsub.editor: " + contractor + condition,
                                        "roles/pubsub.editor: " + e2e::Member(e2e::kServiceAgent)}));
  });
}

// Another writer grants a role between the run's read of a policy and its
// write: the write carries the etag it read, so the service refuses it (412;
// for the key ABORTED) and the other writer's grant is never overwritten. A
// bucket or project grant reads the policy afresh at its next attempt, and
// both grants stay; the key's grant is tried once, so the step ends there
// with the refusal and no later grant is made.
TEST_F(GrantStepTest, APolicyChangedAfterItsReadKeepsTheOtherWritersGrant) {
  const std::string colleague = "user:colleague@example.com";
  struct Case {
    const char* name;
    std::string rule;
    std::function<core::Error()> grant;
    std::function<const standin::Policy&(const standin::State&)> policy;
    std::string role, member;
    std::vector<std::string> lines;
    std::function<std::string(const nlohmann::json& body)> etag;  // of a write's body
    int refused;        // the status of the first write
    std::string error;  // empty: the grant is made at the second attempt
  };
  const std::string bucket_get = "storage GET /storage/v1/b/landing-bucket/iam";
  const std::string bucket_put = "storage PUT /storage/v1/b/landing-bucket/iam";
  const std::string project_get = "resourcemanager POST /v1/projects/cust-proj:getIamPolicy";
  const std::string project_set = "resourcemanager POST /v1/projects/cust-proj:setIamPolicy";
  const std::string key = e2e::kKey;
  const auto policy_etag = [](const nlohmann::json& body) { return body["policy"].value("etag", ""); };
  const Case cases[] = {
      {"bucket",
       R"({"service": "storage", "method": "GET", "path": "/storage/v1/b/*/iam"})",
       [&] { return perm::BucketPermission(ctx_, e2e::kExistingBucket, {kAppliance}, perm::BucketRoles(), client_); },
       [](const standin::State& s) -> const standin::Policy& { return s.buckets.at(e2e::kExistingBucket).policy; },
       "roles/storage.admin", e2e::Member(kAppliance), {bucket_get, bucket_put, bucket_get, bucket_put},
       [](const nlohmann::json& body) { return body.value("etag", ""); }, 412, ""},
      {"project",
       R"({"service": "resourcemanager", "path": "*:getIamPolicy"})",
       [&] { return perm::ProjectPermission(ctx_, client_, e2e::kProject, e2e::kServiceAgent, perm::RVXPRoles()); },
       [](const standin::State& s) -> const standin::Policy& { return s.projects.at(e2e::kProject).policy; },
       "roles/pubsub.editor", e2e::Member(e2e::kServiceAgent), {project_get, project_set, project_get, project_set},
       policy_etag, 412, ""},
      {"key",
       R"({"service": "kms", "method": "GetIamPolicy"})",
       [&] {
         flags_.UseVMEK = false;
         res_.Key = perm::Key{e2e::kKey, e2e::kVersion};
         return Grant();
       },
       [](const standin::State& s) -> const standin::Policy& { return s.keys.at(e2e::kKey).policy; },
       "roles/cloudkms.publicKeyViewer", e2e::Member(kAppliance),
       {"kms GetIamPolicy " + key, "kms SetIamPolicy " + key}, policy_etag, 10,  // ABORTED
       "granting permission on CMEK: add Velmor Cloud KMS IAM failed for key \"" + key + "\": set policy for key \"" +
           key +
           "\": rpc error: code = ABORTED desc = There were concurrent policy changes. Please retry the whole "
           "read-modify-write with exponential backoff."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::StepTest::SetUp();
    world_.Reset([](standin::State& s) {
      e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", e2e::kKey, {{"3", true}});
    });
    core::FakeClock clock;
    nlohmann::json rule = nlohmann::json::parse(c.rule);
    rule["then_grant"] = {{"role", c.role}, {"member", colleague}};
    rule["times"] = 1;
    world_.SetFaults(nlohmann::json::array({rule}));
    std::string read_etag;
    world_.Inspect([&](const standin::State& s) { read_etag = c.policy(s).Etag(); });
    testing::internal::CaptureStdout();
    core::Error err = c.grant();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err ? err.Message() : "", c.error);
    world_.Inspect([&](const standin::State& s) {
      EXPECT_TRUE(c.policy(s).Binds(colleague, {c.role})) << "the other writer's grant";
      EXPECT_EQ(c.policy(s).Binds(c.member, {c.role}), c.error.empty()) << "the run's grant";
    });
    EXPECT_EQ(world_.RequestLines(), c.lines);
    const std::vector<nlohmann::json> requests = world_.Requests();
    ASSERT_EQ(requests.size(), c.lines.size());
    EXPECT_EQ(requests[1]["status"], c.refused);
    EXPECT_EQ(c.etag(requests[1]["body"]), read_etag) << "the first write names the policy it changed";
    if (c.error.empty()) {
      EXPECT_NE(c.etag(requests[3]["body"]), read_etag);
      EXPECT_EQ(requests[3]["status"], 200);
      EXPECT_EQ(clock.waits(), std::vector<core::Duration>{std::chrono::milliseconds(1000)});
    } else {
      EXPECT_EQ(clock.waits(), std::vector<core::Duration>{}) << "tried once";
    }
  }
}

// A rerun with --create_new_cmek adopts the ring and key of the first run and
// uses their newest enabled version, the highest number: the service lists
// names as text, which puts ".../9" before ".../10".
TEST_F(GrantStepTest, RerunOnAnExistingKeyUsesItsHighestEnabledVersion) {
  const std::string ring = "projects/cust-proj/locations/global/keyRings/LA-S5-ring";
  const std::string key = ring + "/cryptoKeys/LA-S5-key";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> versions;  // ID, enabled
    std::string want;
  };
  const Case cases[] = {
      {"one enabled", {{"1", false}, {"3", true}}, "3"},
      {"two enabled", {{"2", true}, {"5", true}}, "5"},
      {"ten and more", {{"3", true}, {"9", true}, {"10", true}, {"11", false}}, "10"},
  };
  perm::Flags f;
  f.SessionID = "S5";
  f.ApplianceType = perm::Appliance(perm::kDisabled);
  f.CreateNewKey = true;
  f.CreateKMSLoc = "global";
  f.ExistingBucketName = e2e::kExistingBucket;
  f.TenantRVXPP4SA = e2e::kTenantAgent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.Reset([&](standin::State& s) { e2e::SeedDecryptKey(s, ring, key, c.versions); });
    testing::internal::CaptureStdout();
    auto res = CreateResources(ctx_, f, client_, e2e::kProject, "global");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res.ok()) << res.error().Message();
    const std::string version = key + "/cryptoKeyVersions/" + c.want;
    ASSERT_TRUE(res->Key);
    EXPECT_EQ(res->Key->VersionPath, version);
    auto summary = output::FormatOutput(f, *res, e2e::kProject);
    ASSERT_TRUE(summary.ok());
    EXPECT_NE(summary->find("Velmor Cloud Platform KMS Key Resource Name:\n" + version + "\n"), std::string::npos)
        << *summary;
    EXPECT_EQ(world_.RequestLines(),
              (std::vector<std::string>{"kms CreateKeyRing projects/cust-proj/locations/global",
                                        "kms CreateCryptoKey " + ring, "kms ListCryptoKeyVersions " + key}));
  }
}

using BucketChoiceTest = e2e::StepTest;

// The bucket choice checked by reads alone: a new name no bucket has, or one
// the project holds, passes; one another project holds is taken, whether the
// caller may read that bucket or not, and also when the project holds a
// longer name that begins with it; an existing bucket must exist (its part
// before a "/"), and one the caller may not read is used as given; with both
// names only the new one counts.
TEST_F(BucketChoiceTest, NewNameMustBeFreeOrOursAndAnExistingBucketMustExist) {
  const std::string taken = "the bucket name \"their-bucket\" is taken by another project; choose another name";
  struct Row {
    const char* name;
    std::string create, existing;  // the settings' bucket names
    std::function<void(standin::State&)> seed;
    std::vector<std::string> reads;  // the requests, after the bucket read of the first name
    std::string error;               // empty: the choice passes
    status::Code code = status::kOk;
    const char* faults = "[]";
    std::string record = "";  // the check's log record, if any
  };
  auto their_bucket = [](bool readable, const char* ours) {
    return [=](standin::State& s) {
      standin::Project& other = s.projects["other-proj"];
      other.id = "other-proj";
      if (readable) other.policy.bindings.push_back({"roles/editor", {e2e::Member(e2e::kDeployer)}, nullptr});
      s.buckets["their-bucket"] = {"their-bucket", "other-proj", "US", "STANDARD", {}};
      if (*ours) s.buckets[ours] = {ours, e2e::kProject, "US", "STANDARD", {}};
    };
  };
  const std::string list = "storage GET /storage/v1/b";
  const Row rows[] = {
      {"free", "fresh-bucket", "", nullptr, {}, ""},
      {"ours", e2e::kExistingBucket, "", nullptr, {list}, ""},
      {"theirs", "their-bucket", "", their_bucket(false, ""), {list}, taken, status::kAlreadyExists},
      {"theirs, readable", "their-bucket", "", their_bucket(true, ""), {list}, taken, status::kAlreadyExists},
      {"theirs beside a longer name of ours", "their-bucket", "", their_bucket(false, "their-bucket-2"), {list},
       taken, status::kAlreadyExists},
      {"read fails", "fresh-bucket", "", nullptr, {},
       "reading bucket \"fresh-bucket\": Error 503: down, invalid", status::kUnavailable,
       R"([{"service": "storage", "status": 503, "message": "down"}])"},
      {"existing", "", std::string(e2e::kExistingBucket) + "/in/", nullptr, {}, ""},
      {"existing missing", "", "gone-bucket", nullptr, {}, "the bucket \"gone-bucket\" does not exist",
       status::kNotFound},
      {"existing, another project's the caller may not read", "", "their-bucket", their_bucket(false, ""), {}, "",
       status::kOk, "[]",
       "INFO Existing bucket could not be read; used as given ### bucket=their-bucket, error=Error 403: "},
      {"existing, read fails", "", "landing-bucket", nullptr, {},
       "reading bucket \"landing-bucket\": Error 503: down, invalid", status::kUnavailable,
       R"([{"service": "storage", "status": 503, "message": "down"}])"},
      {"both: the new one counts", "fresh-bucket", "gone-bucket", nullptr, {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    world_.Reset(r.seed);
    world_.SetFaults(nlohmann::json::parse(r.faults));
    perm::Flags f;
    f.CreateBucketName = r.create;
    f.ExistingBucketName = r.existing;
    auto [err, captured] = Capture([&] { return CheckBucketChoice(ctx_, f, client_, e2e::kProject); });
    EXPECT_EQ(err ? err.Message() : "", r.error);
    if (r.record.empty()) {
      EXPECT_EQ(captured.records, std::vector<std::string>{});
    } else {
      ASSERT_EQ(captured.records.size(), 1u);
      EXPECT_TRUE(captured.records[0].starts_with(r.record)) << captured.records[0];
    }
    EXPECT_EQ(status::ApproximateCanonicalCode(err), r.code);
    const std::string first = r.create.empty() ? dao::BucketNameFromPath(r.existing).first : r.create;
    std::vector<std::string> reads = {"storage GET /storage/v1/b/" + first};
    reads.insert(reads.end(), r.reads.begin(), r.reads.end());
    EXPECT_EQ(world_.RequestLines(), reads);
  }
}

}  // namespace
}  // namespace prendix
