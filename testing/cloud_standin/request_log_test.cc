// The request log: one JSON object per request with the fields tests rely on,
// authorisation only as present/absent and no secret of the token endpoint.
#include <grpcpp/grpcpp.h>

#include <fstream>

#include "standin_fixture.h"

namespace standin::testing {
namespace {

namespace kms = velmor::cloud::kms::v1;
using nlohmann::json;

// Set-up leaves one line in the log before a test body runs: the token grant made for the default
// caller. So the tests count one line more than they send, and find their own first request at
// lines[1].
class StandinRequestLogTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    StartStandin({});
  }
};

TEST_F(StandinRequestLogTest, RestRequestIsLoggedWithHeadersThatMatter) {
  Send("storagetransfer", "GET", "/v1/velmorServiceAccounts/demo-proj?x=1&x=2", nullptr, "",
       {{"X-Qorv-User-Project", "demo-proj"}, {"X-Unrelated", "v"}});
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);  // the token grant, then the request
  const json& entry = lines[1];
  EXPECT_EQ(entry["service"], "storagetransfer");
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["path"], "/v1/velmorServiceAccounts/demo-proj");
  // Equal keys keep their order in a multimap, so "x=1&x=2" is first stored as "1" and then turned
  // into the array ["1","2"]. A key sent once stays a plain string.
  EXPECT_EQ(entry["query"], json({{"x", {"1", "2"}}}));
  EXPECT_EQ(entry["headers"]["authorization"], "present");
  EXPECT_EQ(entry["headers"]["x-qorv-user-project"], "demo-proj");
  EXPECT_FALSE(entry["headers"].contains("x-unrelated"));
  EXPECT_EQ(entry["body"], nullptr);
  // The API is not enabled for this project, so the call is refused; a refused request is logged
  // like an answered one.
  EXPECT_EQ(entry["status"], 403);

  // Order is checked on the raw text, because a line parsed into plain json has its keys sorted.
  // The first line is the grant from set-up, which carries no Authorization header.
  std::ifstream raw(log_path_);
  std::string first;
  std::getline(raw, first);
  EXPECT_EQ(
      first.rfind(
          R"({"service":"oauth","method":"POST","path":"/token","query":{},"headers":{"authorization":"absent")", 0),
      0u)
      << first;
}

TEST_F(StandinRequestLogTest, TokenRequestSecretsAreNeverLogged) {
  Client("oauth")->Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                                  {"client_id", "cid"},
                                                  {"client_secret", "csecret"},
                                                  {"refresh_token", "rtoken"}});
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // Both token requests are searched as whole lines, so a secret would be found in whichever field
  // it turned up.
  for (const json& entry : lines) {
    EXPECT_EQ(entry["service"], "oauth");
    EXPECT_EQ(entry["headers"]["authorization"], "absent");
    const std::string text = entry.dump();
    for (const char* secret : {"csecret", "rtoken", "access_token", "sat."}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  // lines[0] is the grant from set-up, which sends an assertion; lines[1] is the refresh request
  // above. The client ID is not among the redacted fields and stays readable.
  EXPECT_EQ(lines[0]["body"]["assertion"], "<redacted>");
  EXPECT_EQ(lines[1]["body"]["client_id"], "cid");
  EXPECT_EQ(lines[1]["body"]["client_secret"], "<redacted>");
}

TEST_F(StandinRequestLogTest, JsonBodyAndKeyManagementCallsAreLogged) {
  Send("storage", "POST", "/storage/v1/b?project=demo-proj", {{"name", "logged-bucket"}});
  auto stub = KmsStub();
  kms::CreateKeyRingRequest req;
  req.set_parent("projects/demo-proj/locations/global");
  req.set_key_ring_id("LA-S1-ring");
  kms::KeyRing ring;
  ASSERT_TRUE(stub->CreateKeyRing(KmsContext().get(), req, &ring).ok());
  // A context without credentials: the call is refused, and its result is read from the log below
  // instead of from the returned status.
  grpc::ClientContext anonymous;
  stub->CreateKeyRing(&anonymous, req, &ring);

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["body"], json({{"name", "logged-bucket"}}));
  EXPECT_EQ(lines[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(lines[2]["service"], "kms");
  EXPECT_EQ(lines[2]["method"], "CreateKeyRing");
  // A gRPC call has no URL, so the log's path holds the parent resource name and its method the
  // RPC name.
  EXPECT_EQ(lines[2]["path"], "projects/demo-proj/locations/global");
  EXPECT_EQ(lines[2]["body"]["key_ring_id"], "LA-S1-ring");
  EXPECT_EQ(lines[2]["headers"]["authorization"], "present");
  // For gRPC calls the status is the gRPC code, where 0 is OK, not an HTTP status.
  EXPECT_EQ(lines[2]["status"], 0);
  EXPECT_EQ(lines[3]["headers"]["authorization"], "absent");
  EXPECT_EQ(lines[3]["status"], static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
}

}  // namespace
}  // namespace standin::testing
