// The token endpoint (JWT and refresh grants) and the bearer-token check of
// every service.
#include <grpcpp/grpcpp.h>

#include "core/encoding.h"
#include "standin_fixture.h"

namespace standin::testing {
namespace {

namespace kms = velmor::cloud::kms::v1;

class StandinTokenTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    StartStandin({});
  }
  httplib::Result PostGrant(const httplib::Params& form) { return Client("oauth")->Post("/token", form); }
};

// Follows the whole path: sign a grant, exchange it, then use the token. The bucket list needs
// rights in demo-proj, which the deployer has as its owner, so a 200 shows that the token stands
// for the deployer.
TEST_F(StandinTokenTest, JwtGrantGivesAWorkingAccessToken) {
  const std::string jwt = SignJwt(GrantClaims(kDeployer, TokenUrl()), kDeployerKeyId, SigningKey().private_pem);
  auto res = PostGrant({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}});
  // The result is false when no HTTP response came at all, so this check has to precede any use of
  // `res`.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 3600);
  auto listed = Send("storage", "GET", "/storage/v1/b?project=demo-proj", nullptr, body["access_token"]);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
}

TEST_F(StandinTokenTest, BadJwtGrantsAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(StandinTokenTest&)> assertion;
    const char* description_start;
  };
  const Case cases[] = {
      {"wrong audience",
       [](StandinTokenTest&) {
         return SignJwt(GrantClaims(kDeployer, "http://elsewhere/token"), kDeployerKeyId, SigningKey().private_pem);
       },
       "Invalid JWT: Failed audience check."},
      {"expired",
       [](StandinTokenTest& t) {
         auto claims = GrantClaims(kDeployer, t.TokenUrl());
         // Moving both times back by 7200 seconds keeps the grant's lifetime unchanged, so only
         // its age is wrong.
         claims["iat"] = claims["iat"].get<int64_t>() - 7200;
         claims["exp"] = claims["exp"].get<int64_t>() - 7200;
         return SignJwt(claims, kDeployerKeyId, SigningKey().private_pem);
       },
       "Invalid JWT: Token must be a short-lived token"},
      {"issuer not the key's account",
       [](StandinTokenTest& t) {
         // The signature itself matches key-1, but that key belongs to the deployer, not to the
         // issuer named in the claims. The endpoint answers this as a signature error too.
         return SignJwt(GrantClaims(kOutsider, t.TokenUrl()), kDeployerKeyId, SigningKey().private_pem);
       },
       "Invalid JWT Signature."},
      {"unknown key",
       [](StandinTokenTest& t) {
         // Only the key ID is wrong here; claims and signing key are those of a good grant.
         return SignJwt(GrantClaims(kDeployer, t.TokenUrl()), "no-such-key", SigningKey().private_pem);
       },
       "Invalid JWT Signature."},
      {"tampered claims",
       [](StandinTokenTest& t) {
         std::string jwt = SignJwt(GrantClaims(kDeployer, t.TokenUrl()), kDeployerKeyId, SigningKey().private_pem);
         const size_t dot = jwt.find('.');
         auto claims = GrantClaims(kDeployer, t.TokenUrl());
         claims["scope"] = "everything";
         // A JWT is header.claims.signature. This keeps the header up to the first dot and the
         // signature from the last dot on, and puts changed claims between them, so the signature
         // no longer covers what is sent.
         return jwt.substr(0, dot + 1) + core::Base64UrlEncode(claims.dump()) + jwt.substr(jwt.rfind('.'));
       },
       "Invalid JWT Signature."},
      {"not a JWT", [](StandinTokenTest&) { return std::string("abc"); }, "Invalid JWT"},
  };
  for (const Case& c : cases) {
    auto res =
        PostGrant({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", c.assertion(*this)}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 400) << c.name;
    const auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["error"], "invalid_grant") << c.name;
    // Tests only how the description starts, so a case can give just its opening words.
    EXPECT_EQ(body["error_description"].get<std::string>().rfind(c.description_start, 0), 0u)
        << c.name << ": " << body["error_description"];
  }
}

// Separates the failures by cause: a wrong client secret is 401 invalid_client, an unknown refresh
// token 400 invalid_grant, an unknown grant type unsupported_grant_type, and a form with no grant
// type invalid_request. The first case must match a user in the seeded state.
TEST_F(StandinTokenTest, RefreshGrantChecksClientAndToken) {
  struct Case {
    httplib::Params form;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {{{"grant_type", "refresh_token"},
        {"client_id", "cid"},
        {"client_secret", "csecret"},
        {"refresh_token", "rtoken"}},
       200,
       ""},
      {{{"grant_type", "refresh_token"}, {"client_id", "cid"}, {"client_secret", "wrong"}, {"refresh_token", "rtoken"}},
       401,
       "invalid_client"},
      {{{"grant_type", "refresh_token"}, {"client_id", "cid"}, {"client_secret", "csecret"}, {"refresh_token", "old"}},
       400,
       "invalid_grant"},
      {{{"grant_type", "password"}}, 400, "unsupported_grant_type"},
      {{{"client_id", "cid"}}, 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    auto res = PostGrant(c.form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["error"], c.error);
    }
  }
}

// The token is checked before the request itself: the storage case posts a bucket without a name,
// which CreateBucket would answer with 400, yet 401 is expected.
TEST_F(StandinTokenTest, EveryRestServiceRefusesMissingOrUnknownTokens) {
  const std::pair<const char*, const char*> requests[] = {
      {"serviceusage", "/v1/projects/demo-proj/services/pubsub.velmorapis.com:enable"},
      {"storage", "/storage/v1/b?project=demo-proj"},
      {"iam", "/v1/projects/demo-proj/serviceAccounts"},
      {"resourcemanager", "/v1/projects/demo-proj:getIamPolicy"},
      {"storagetransfer", "/v1/velmorServiceAccounts/demo-proj"},
      {"appliance", "/v1alpha1/projects/demo-proj/locations/us-central1/appliances/app1"},
  };
  for (const auto& [service, path] : requests) {
    for (const httplib::Headers& headers : {httplib::Headers{}, AuthHeaders("sat.forged")}) {
      auto res = Client(service)->Post(path, headers, "{}", "application/json");
      ASSERT_TRUE(res) << service;
      EXPECT_EQ(res->status, 401) << service;
      // The services nest the code inside an "error" object, whereas the token endpoint returns
      // "error" as a plain text.
      EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["code"], 401) << service;
      EXPECT_TRUE(res->has_header("WWW-Authenticate")) << service;
    }
  }
}

TEST_F(StandinTokenTest, KeyManagementRefusesCallsWithoutToken) {
  auto stub = KmsStub();
  // A bare context instead of KmsContext(), so the call carries no token. The parent is well
  // formed, and UNAUTHENTICATED is the gRPC counterpart of the 401 above.
  grpc::ClientContext ctx;
  kms::ListKeyRingsRequest req;
  req.set_parent("projects/demo-proj/locations/global");
  kms::ListKeyRingsResponse resp;
  EXPECT_EQ(stub->ListKeyRings(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace standin::testing
