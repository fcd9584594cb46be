// Fault rules: matching, counting, parsing, and their effect on live requests.
#include "fault_rules.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <thread>

#include "standin_fixture.h"

namespace standin::testing {
namespace {

namespace kms = velmor::cloud::kms::v1;

TEST(StandinGlobTest, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole text: "/storage/v1/b" fails for lack of the "/iam" part, and
  // "aXXbYY" for lack of a final "c".
  const Case cases[] = {
      {"*", "", true},
      {"*", "/storage/v1/b/x/iam", true},
      {"/storage/v1/b/*/iam", "/storage/v1/b/bucket-1/iam", true},
      {"/storage/v1/b/*/iam", "/storage/v1/b", false},
      {"/v1/projects/*:setIamPolicy", "/v1/projects/p:setIamPolicy", true},
      {"/v1/projects/*:setIamPolicy", "/v1/projects/p:getIamPolicy", false},
      {"GET", "PUT", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(StandinFaultRulesTest, RuleAppliesForItsFirstMatchesOnly) {
  FaultRules rules;
  ASSERT_FALSE(rules.Parse(R"([{"service":"storage","method":"PUT","path":"/storage/v1/b/*/iam","status":503,"times":2},
                               {"service":"kms","method":"GetPublicKey","status":"UNAVAILABLE"}])"));
  // The method differs, so this request uses up none of the rule's two matches.
  EXPECT_FALSE(rules.Match("storage", "GET", "/storage/v1/b/x/iam"));
  EXPECT_EQ(rules.Match("storage", "PUT", "/storage/v1/b/x/iam")->status, 503);
  // The count belongs to the rule, not to the path: bucket y takes the second match, and bucket x
  // then gets none.
  EXPECT_TRUE(rules.Match("storage", "PUT", "/storage/v1/b/y/iam"));
  EXPECT_FALSE(rules.Match("storage", "PUT", "/storage/v1/b/x/iam"));
  // The name "UNAVAILABLE" is read as code 14, and without "times" the rule goes on matching.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rules.Match("kms", "GetPublicKey", "projects/p")->status, 14);
}

// Covers a wrong JSON shape, an unknown status name, a negative count, fields of the wrong type,
// and fields that need or exclude each other. A lone "hang": false is refused because such a rule
// would do nothing.
TEST(StandinFaultRulesTest, BadRulesAreRefused) {
  for (const char* text :
       {"{}", "[1]", R"([{"service":"x"}])", R"([{"status":"NOPE"}])", R"([{"status":500,"times":-1}])", "not json",
        R"([{"raw_body":"x"}])", R"([{"status":200,"raw_body":7}])", R"([{"hang":1}])", R"([{"hang":false}])",
        R"([{"then_grant":"roles/viewer"}])", R"([{"then_grant":{"role":"roles/viewer"}}])",
        R"([{"then_grant":{"role":"roles/viewer","member":7}}])",
        R"([{"then_grant":{"role":"roles/viewer","member":"user:a@b.c"},"status":503}])",
        R"([{"then_grant":{"role":"roles/viewer","member":"user:a@b.c"},"hang":true}])"}) {
    FaultRules rules;
    EXPECT_TRUE(rules.Parse(text)) << text;
  }
}

// A held request waits for the next release counted from its match, so a
// release that comes before the wait begins is not missed.
TEST(StandinFaultRulesTest, HeldRequestsGoOnWhenReleasedOrWhenRulesAreReplaced) {
  FaultRules rules;
  ASSERT_FALSE(rules.Parse(R"([{"service":"iam","hang":true}])"));
  const std::optional<Fault> early = rules.Match("iam", "GET", "/v1/x");
  ASSERT_TRUE(early && early->hang);
  // Moves the generation past the one stamped in the early fault. If Hold waited for a
  // notification alone, the next call would block for good.
  rules.Release();
  rules.Hold(*early);  // released before the wait: returns at once

  const std::optional<Fault> held = rules.Match("iam", "GET", "/v1/x");
  // The thread may reach Hold before or after Parse swaps the rules; it gets through in both
  // orders, so the test needs no sleep. A missed release would show as a join that never returns.
  std::thread waiter([&] { rules.Hold(*held); });
  ASSERT_FALSE(rules.Parse("[]"));
  waiter.join();
  EXPECT_FALSE(rules.Match("iam", "GET", "/v1/x"));
}

class FaultedStandinTest : public StandinTest {
 protected:
  void StartWithRules(const std::string& rules) {
    const std::string path = dir_ + "/faults.json";
    std::ofstream(path) << rules;
    StandinConfig config;
    config.fault_file = path;
    StartStandin(config);
  }
};

// The third identical request finds the rule used up and reaches the service. As the rule has a
// message but no body, the text arrives inside the service's own error shape.
TEST_F(FaultedStandinTest, RestFaultAnswersTwiceThenTheServiceAnswers) {
  StartWithRules(R"([{"service":"storage","method":"GET","path":"/storage/v1/b/*/iam","status":503,"times":2,
                      "message":"backend unavailable"}])");
  for (int i = 0; i < 2; ++i) {
    auto res = Send("storage", "GET", "/storage/v1/b/existing-bucket/iam");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["message"], "backend unavailable");
  }
  EXPECT_EQ(Send("storage", "GET", "/storage/v1/b/existing-bucket/iam")->status, 200);
}

// The request carries no Authorization header, so getting the 500 shows that the fault is answered
// ahead of the token check.
TEST_F(FaultedStandinTest, FaultWithBodyIsSentAsGivenEvenWithoutToken) {
  StartWithRules(R"([{"service":"appliance","status":500,"body":{"oops":true}}])");
  auto res = Client("appliance")->Get("/v1alpha1/projects/demo-proj/locations/l/appliances/a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"oops", true}}));
}

TEST_F(FaultedStandinTest, RawBodyIsSentExactly) {
  // The first rule is spent after one request, which lets the second rule answer the next. An
  // empty raw body still counts as given and must arrive as an empty body, not as the service's
  // own answer.
  StartWithRules(R"([{"service":"appliance","status":200,"raw_body":"","times":1},
                     {"service":"appliance","status":502,"raw_body":"null"}])");
  for (auto [status, body] : {std::pair{200, ""}, std::pair{502, "null"}}) {
    auto res = Client("appliance")->Get("/v1alpha1/projects/demo-proj/locations/l/appliances/a");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
  }
}

// Without a status the rule leaves the answer to the service, so the 200 is the service's own.
TEST_F(FaultedStandinTest, DelayOnlyRuleStillAnswersNormally) {
  StartWithRules(R"([{"service":"iam","delay_ms":1,"times":1}])");
  EXPECT_EQ(
      Send("iam", "GET", "/v1/projects/-/serviceAccounts/deployer%40demo-proj.iam.velmorserviceaccount.com")->status,
      200);
}

TEST_F(FaultedStandinTest, KeyManagementFaultMatchesRpcAndResource) {
  // The leading "*" takes in everything up to the key version, so the rule covers version 1 of any
  // key and no other version.
  StartWithRules(
      R"([{"service":"kms","method":"GetPublicKey","path":"*/cryptoKeyVersions/1","status":"PERMISSION_DENIED",
                      "message":"no"}])");
  auto stub = KmsStub();
  kms::GetPublicKeyRequest req;
  req.set_name("projects/demo-proj/locations/global/keyRings/ring1/cryptoKeys/dec4096/cryptoKeyVersions/1");
  kms::PublicKey pub;
  // A gRPC client context serves one call only, so KmsContext is asked for a new one each time.
  grpc::Status s = stub->GetPublicKey(KmsContext().get(), req, &pub);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "no");
  // Another version is not matched: the service itself answers (version 2 is disabled).
  req.set_name("projects/demo-proj/locations/global/keyRings/ring1/cryptoKeys/dec4096/cryptoKeyVersions/2");
  EXPECT_EQ(stub->GetPublicKey(KmsContext().get(), req, &pub).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

// A later grant: the policy read is answered as it was, then another writer
// adds its member, so a write carrying the etag just read is refused and the
// next read shows both; only the rule's first match does so.
TEST_F(FaultedStandinTest, LaterGrantChangesThePolicyBetweenReadAndWrite) {
  // With "times": 1 each grant follows the first read only, so the second read and the write after
  // it meet no other writer.
  StartWithRules(R"([
      {"service":"storage","method":"GET","path":"/storage/v1/b/*/iam","times":1,
       "then_grant":{"role":"roles/storage.admin","member":"user:colleague@example.com"}},
      {"service":"resourcemanager","path":"*:getIamPolicy","times":1,
       "then_grant":{"role":"roles/storage.admin","member":"user:colleague@example.com"}},
      {"service":"kms","method":"GetIamPolicy","times":1,
       "then_grant":{"role":"roles/cloudkms.publicKeyViewer","member":"user:colleague@example.com"}}])");
  // One REST round trip. Storage reads with GET and writes the bare policy with PUT, while the
  // project service uses POST for both and wraps the policy it is sent.
  struct Case {
    const char* service;
    std::string read_method, read_path, write_method, write_path;
    nlohmann::json read_body;
    bool wrap;  // the write's body is {"policy": ...}
  };
  const Case cases[] = {
      {"storage", "GET", "/storage/v1/b/existing-bucket/iam", "PUT", "/storage/v1/b/existing-bucket/iam", nullptr,
       false},
      {"resourcemanager", "POST", "/v1/projects/demo-proj:getIamPolicy", "POST", "/v1/projects/demo-proj:setIamPolicy",
       {{"options", {{"requestedPolicyVersion", 3}}}}, true},
  };
  const nlohmann::json colleague = {{"role", "roles/storage.admin"}, {"members", {"user:colleague@example.com"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    auto read = Send(c.service, c.read_method, c.read_path, c.read_body);
    ASSERT_EQ(read->status, 200) << read->body;
    const nlohmann::json first = nlohmann::json::parse(read->body);
    // The first answer must show the policy from before the grant; otherwise its etag would be
    // current and the write below would not conflict.
    EXPECT_FALSE(first.value("bindings", nlohmann::json::array()).contains(colleague));
    const nlohmann::json write = c.wrap ? nlohmann::json{{"policy", first}} : first;
    // Sends back the etag from before the grant, so the precondition fails with 412.
    EXPECT_EQ(Send(c.service, c.write_method, c.write_path, write)->status, 412);
    const nlohmann::json again = nlohmann::json::parse(Send(c.service, c.read_method, c.read_path, c.read_body)->body);
    EXPECT_NE(again["etag"], first["etag"]);
    // The grant is expected as a binding of its own at the end of the list.
    EXPECT_EQ(again["bindings"].back(), colleague);
    const nlohmann::json rewrite = c.wrap ? nlohmann::json{{"policy", again}} : again;
    // Goes through only if the second read set off no further grant; another one would make this
    // etag stale too.
    EXPECT_EQ(Send(c.service, c.write_method, c.write_path, rewrite)->status, 200) << "the rule matched once";
  }

  auto stub = KmsStub();
  kms::GetIamPolicyRequest get;
  get.set_resource("projects/demo-proj/locations/global/keyRings/ring1/cryptoKeys/dec4096");
  kms::Policy policy;
  ASSERT_TRUE(stub->GetIamPolicy(KmsContext().get(), get, &policy).ok());
  // The key starts without bindings, so the single one found at the end must come from the later
  // grant.
  EXPECT_EQ(policy.bindings_size(), 0);
  kms::SetIamPolicyRequest set;
  set.set_resource(get.resource());
  *set.mutable_policy() = policy;
  kms::Policy written;
  // The same stale write over gRPC: the conflict shows as ABORTED where the REST services give
  // 412.
  EXPECT_EQ(stub->SetIamPolicy(KmsContext().get(), set, &written).error_code(), grpc::StatusCode::ABORTED);
  ASSERT_TRUE(stub->GetIamPolicy(KmsContext().get(), get, &policy).ok());
  ASSERT_EQ(policy.bindings_size(), 1);
  EXPECT_EQ(policy.bindings(0).members(0), "user:colleague@example.com");
}

}  // namespace
}  // namespace standin::testing
