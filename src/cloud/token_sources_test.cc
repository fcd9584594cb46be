// The token sources: what each asks the token service on the wire, the scope
// the key's assertion names, how an answer is read (and refused), and when
// the cache asks again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud/default_credentials.h"
#include "cloud/rest_client.h"
#include "cloud/service_error.h"
#include "cloud/test_rsa_key.h"
#include "cloud/test_server.h"
#include "cloud/token_endpoint.h"
#include "core/encoding.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::TestServer;

// The claims of a signed assertion, without checking its signature.
Json AssertionClaims(std::string_view jwt) {
  const size_t first = jwt.find('.');
  const size_t last = jwt.rfind('.');
  auto claims = core::Base64DecodeAs(jwt.substr(first + 1, last - first - 1), core::Base64Alphabet::kUrlSafe,
                                     core::Base64Padding::kUnpadded);
  return claims.ok() ? Json::parse(*claims, nullptr, false) : Json();
}

Json AssertionHeader(std::string_view jwt) {
  auto header = core::Base64DecodeAs(jwt.substr(0, jwt.find('.')), core::Base64Alphabet::kUrlSafe,
                                     core::Base64Padding::kUnpadded);
  return header.ok() ? Json::parse(*header, nullptr, false) : Json();
}

// Each source's request: a form POST to the token endpoint that asks for
// JSON, or the hosted service's GET with its header; none carries a bearer
// token or a body it should not.
TEST(TokenRequests, EachSourceAsksItsServiceAsDocumented) {
  TestServer server;
  server.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"t","expires_in":3600})", "application/json");
  });
  auto transport = std::make_shared<HttpTransport>();
  const struct {
    const char* name;
    std::unique_ptr<TokenSource> source;
    std::string method, target, content_type, accept, flavor, body_prefix;
  } cases[] = {
      {"refresh token", NewRefreshTokenSource(transport, server.base() + "/token", {"id", "secret", "refresh"}),
       "POST", "/token", "application/x-www-form-urlencoded", "application/json", "",
       "grant_type=refresh_token&client_id=id&client_secret=secret&refresh_token=refresh"},
      {"key", NewServiceAccountTokenSource(transport, server.base() + "/oauth/token",
                                           {"sa@p.iam.example", testing::TestRsaKeyPem(), "k1"}, {"s"}),
       "POST", "/oauth/token", "application/x-www-form-urlencoded", "application/json", "",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="},
      {"hosted service", NewMetadataTokenSource(transport, server.base()), "GET",
       "/computeMetadata/v1/instance/service-accounts/default/token", "", "", "Velmor", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    auto token = c.source->Fetch(core::Context::Background());
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(token->access_token.Reveal(), "t");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.Header("Content-Type"), c.content_type);
    EXPECT_EQ(sent.Header("Accept"), c.accept);
    EXPECT_EQ(sent.Header("Metadata-Flavor"), c.flavor);
    EXPECT_EQ(sent.Header("Authorization"), "");
    EXPECT_TRUE(sent.body.starts_with(c.body_prefix)) << sent.body;
    if (c.body_prefix.empty()) {
      EXPECT_EQ(sent.body, "");
    }
  }
}

// The key's assertion names the scopes asked for, joined by a space, the
// cloud-platform scope when none are; its header names the key when the file
// does.
TEST(TokenRequests, TheAssertionNamesTheScopesAndTheKey) {
  TestServer server;
  server.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"t"})", "application/json");
  });
  const core::TempDir dir("assertion-scopes");
  const struct {
    std::vector<std::string> scopes;
    const char* key_id;  // null: none in the file
    std::string scope;
    Json header;
  } cases[] = {
      {{}, "k1", std::string(kCloudPlatformScope), {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}}},
      {{"https://a.example/x", "https://b.example/y"}, nullptr, "https://a.example/x https://b.example/y",
       {{"alg", "RS256"}, {"typ", "JWT"}}},
      {{"only"}, "", "only", {{"alg", "RS256"}, {"typ", "JWT"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Json file = {{"type", "service_account"},
                 {"client_email", "sa@p.iam.example"},
                 {"private_key", testing::TestRsaKeyPem()}};
    if (c.key_id != nullptr) file["private_key_id"] = c.key_id;
    Endpoints endpoints = Endpoints::FromEnvironment([](const char*) -> const char* { return nullptr; });
    endpoints.token = server.base() + "/token";
    endpoints.credentials_file = dir.File("key.json");
    std::ofstream(endpoints.credentials_file) << file.dump();
    auto tokens = FindDefaultCredentials(endpoints, c.scopes, std::make_shared<HttpTransport>());
    ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
    ASSERT_TRUE((*tokens)->Fetch(core::Context::Background()).ok());
    const std::string body = server.requests().back().body;
    const std::string marker = "&assertion=";
    ASSERT_NE(body.find(marker), std::string::npos) << body;
    const std::optional<std::string> jwt = core::PercentDecode(body.substr(body.find(marker) + marker.size()));
    ASSERT_TRUE(jwt.has_value());
    EXPECT_EQ(AssertionClaims(*jwt).value("scope", "<none>"), c.scope);
    EXPECT_EQ(AssertionHeader(*jwt), c.header);
  }
}

// A token service's answer: only a 2xx with a text access token is a token;
// a refusal quotes only the answer's error fields, with the code of its
// HTTP status.
TEST(TokenAnswer, OnlyA2xxWithATokenIsOne) {
  const std::string no_token = "fetching access token: generic::internal: token service answer has no access token";
  const struct {
    long http;
    std::string body;
    std::string error;  // empty: the token "t"
    status::Code code = status::kOk;
  } cases[] = {
      {200, R"({"access_token":"t"})", ""},
      {299, R"({"access_token":"t","token_type":"Bearer"})", ""},
      {200, "{}", no_token, status::kInternal},
      {200, R"({"access_token":""})", no_token, status::kInternal},
      {200, R"({"access_token":7})", no_token, status::kInternal},
      {200, R"(["access_token"])", no_token, status::kInternal},
      {200, "access_token=t", no_token, status::kInternal},
      {300, R"({"access_token":"t"})", "fetching access token: Error 300: the token service refused the request",
       status::kUnknown},
      {199, R"({"access_token":"t"})", "fetching access token: Error 199: the token service refused the request",
       status::kUnknown},
      {400, R"({"error":"invalid_grant"})", "fetching access token: Error 400: invalid_grant",
       status::kInvalidArgument},
      {400, R"({"error_description":"Bad Request"})", "fetching access token: Error 400: Bad Request",
       status::kInvalidArgument},
      {401, R"({"error":"invalid_client","error_description":"Unauthorized"})",
       "fetching access token: Error 401: invalid_client: Unauthorized", status::kUnauthenticated},
      {403, R"({"error":7,"error_description":"denied","access_token":"t"})",
       "fetching access token: Error 403: denied", status::kPermissionDenied},
      {500, "<html>oops</html>", "fetching access token: Error 500: the token service refused the request",
       status::kInternal},
      {503, "", "fetching access token: Error 503: the token service refused the request", status::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Sprintf("%d %s", c.http, c.body));
    auto token = ReadTokenAnswer(HttpResponse{c.http, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(token.ok()) << token.error().Message();
      EXPECT_EQ(token->access_token.Reveal(), "t");
      continue;
    }
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(), c.error);
    EXPECT_EQ(status::ApproximateCanonicalCode(token.error()), c.code);
  }
}

// A source that answers the tokens it is given, one a call, counting them.
class ScriptedTokens : public TokenSource {
 public:
  explicit ScriptedTokens(std::vector<core::Result<Token>> answers) : answers_(std::move(answers)) {}
  core::Result<Token> Fetch(const core::Context&) override { return answers_.at(fetched_++); }
  int fetched() const { return fetched_; }

 private:
  std::vector<core::Result<Token>> answers_;
  int fetched_ = 0;
};

// The cache answers its token until a minute before the token expires, then
// asks again; a failed fetch is answered as it is and not kept.
TEST(CachedToken, AsksAgainFromAMinuteBeforeExpiry) {
  core::FakeClock clock;
  const core::Time start = core::Now();
  auto scripted = std::make_unique<ScriptedTokens>(std::vector<core::Result<Token>>{
      Token{AccessToken("first"), start + std::chrono::minutes(10)},
      Token{AccessToken("second"), start + std::chrono::minutes(20)},
      core::Result<Token>(core::New("token service down")),
      Token{AccessToken("third"), start + std::chrono::hours(1)},
  });
  ScriptedTokens& source = *scripted;
  CachedTokenSource cache(std::move(scripted));
  const core::Context ctx = core::Context::Background();
  const struct {
    std::chrono::milliseconds at;  // since the start
    const char* want;              // the token, or the error
    int fetched;
  } steps[] = {
      {std::chrono::milliseconds(0), "first", 1},
      {std::chrono::minutes(9) - std::chrono::milliseconds(1), "first", 1},
      {std::chrono::minutes(9), "second", 2},
      {std::chrono::minutes(19) - std::chrono::milliseconds(1), "second", 2},
      {std::chrono::minutes(19), "token service down", 3},
      {std::chrono::minutes(19), "third", 4},
      {std::chrono::minutes(58), "third", 4},
  };
  for (const auto& step : steps) {
    clock.Advance(start + step.at - core::Now());
    auto token = cache.Fetch(ctx);
    EXPECT_EQ(token.ok() ? std::string(token->access_token.Reveal()) : token.error().Message(), step.want)
        << step.at.count() << " ms";
    EXPECT_EQ(source.fetched(), step.fetched) << step.at.count() << " ms";
  }
}

}  // namespace
}  // namespace cloud
