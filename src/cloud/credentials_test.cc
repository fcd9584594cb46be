#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cloud/default_credentials.h"
#include "cloud/service_error.h"
#include "cloud/storage.h"
#include "cloud/test_server.h"
#include "cloud/token_endpoint.h"
#include "core/encoding.h"
#include "core/fake_clock.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::TestServer;

struct RsaKey {
  std::string private_pem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

// How a test writes a private key as PEM.
enum class PemForm { kPkcs8, kPkcs1, kEncryptedPkcs8 };

std::string PemOf(EVP_PKEY* key, PemForm form) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  switch (form) {
    case PemForm::kPkcs8:
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case PemForm::kPkcs1:
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case PemForm::kEncryptedPkcs8: {
      char password[] = "secret";
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password, 6, nullptr, nullptr);
      break;
    }
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

RsaKey NewRsaKey() {
  RsaKey k;
  k.key.reset(EVP_RSA_gen(2048));
  k.private_pem = PemOf(k.key.get(), PemForm::kPkcs8);
  return k;
}

// A credentials file in a directory of its own, removed at the end of the test.
class CredentialsFile {
 public:
  explicit CredentialsFile(const Json& json) { std::ofstream(path_) << json.dump(); }
  const std::string& path() const { return path_; }

 private:
  core::TempDir dir_{"creds"};
  std::string path_ = dir_.File("creds.json");
};

// A part of a signed token: URL-safe base64 without padding.
core::Result<std::string> DecodeJwtPart(std::string_view part) {
  return core::Base64DecodeAs(part, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
}

// Both PEM forms of an RSA key sign alike.
TEST(SignAssertion, IsAVerifiableRs256Jwt) {
  RsaKey rsa = NewRsaKey();
  for (const PemForm form : {PemForm::kPkcs8, PemForm::kPkcs1}) {
    SCOPED_TRACE(form == PemForm::kPkcs8 ? "PKCS #8" : "PKCS #1");
    core::Time now{std::chrono::seconds(1'700'000'000)};
    auto jwt = SignAssertion({"sa@p.iam.example", PemOf(rsa.key.get(), form), "kid-1"},
                             {std::string(kCloudPlatformScope)}, "https://token.example/token", now);
    ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
    size_t dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
    Json header = Json::parse(DecodeJwtPart(jwt->substr(0, dot1)).value());
    Json claims = Json::parse(DecodeJwtPart(jwt->substr(dot1 + 1, dot2 - dot1 - 1)).value());
    EXPECT_EQ(header, (Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
    EXPECT_EQ(claims, (Json{{"iss", "sa@p.iam.example"},
                            {"scope", kCloudPlatformScope},
                            {"aud", "https://token.example/token"},
                            {"iat", 1'700'000'000},
                            {"exp", 1'700'003'600}}));
    std::string signature = DecodeJwtPart(jwt->substr(dot2 + 1)).value();
    std::string input = jwt->substr(0, dot2);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, rsa.key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
  }
}

// Refused without asking for anything: a key that is not RSA, an encrypted
// one (no password prompt in a run), and text that is no key.
TEST(SignAssertion, RefusesAKeyThatIsNotRsaPem) {
  RsaKey rsa = NewRsaKey();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_NE(ec, nullptr);
  const struct {
    const char* name;
    std::string pem;
  } cases[] = {
      {"not base64", "-----BEGIN PRIVATE KEY-----\nnope\n"},
      {"empty", ""},
      {"EC key", PemOf(ec.get(), PemForm::kPkcs8)},
      {"encrypted RSA key", PemOf(rsa.key.get(), PemForm::kEncryptedPkcs8)},
      {"RSA key cut short", rsa.private_pem.substr(0, rsa.private_pem.size() / 2)},
  };
  for (const auto& c : cases) {
    auto jwt = SignAssertion({"sa@p", c.pem, ""}, {}, "aud", core::Now());
    ASSERT_FALSE(jwt.ok()) << c.name;
    EXPECT_EQ(jwt.error().Message(), "service account private key is not a PEM RSA key") << c.name;
  }
}

class TokenFlowTest : public ::testing::Test {
 protected:
  TokenFlowTest() {
    endpoints_.token = server_.base() + "/token";
    server_.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.ends_with("/token")) {
        ++issued_;
        res.set_content(
            Json{{"access_token", "tok-" + std::to_string(issued_)}, {"expires_in", 3600}, {"token_type", "Bearer"}}
                .dump(),
            "application/json");
      } else {
        res.set_content(R"({"bindings":[],"etag":"BwE="})", "application/json");
      }
    });
  }
  std::vector<std::string> BearersSent() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (!r.target.ends_with("/token")) out.push_back(r.Header("Authorization"));
    }
    return out;
  }

  core::FakeClock clock_;
  core::Context ctx_ = core::Context::Background();
  TestServer server_;
  Endpoints endpoints_ = Endpoints::FromEnvironment([](const char*) -> const char* { return nullptr; });
  int issued_ = 0;
};

TEST_F(TokenFlowTest, RefreshTokenIsExchangedCachedAndRenewedBeforeExpiry) {
  CredentialsFile file(
      {{"type", "authorized_user"}, {"client_id", "cid"}, {"client_secret", "c s&"}, {"refresh_token", "r/1"}});
  endpoints_.credentials_file = file.path();
  auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  ClientOptions options;
  options.endpoint = server_.base();
  options.token_source = *tokens;
  auto vcs = storage::Client::New(options);
  ASSERT_TRUE(vcs.ok());

  ASSERT_TRUE(vcs->GetBucketPolicy(ctx_, "b").ok());
  clock_.Advance(std::chrono::minutes(58));
  ASSERT_TRUE(vcs->GetBucketPolicy(ctx_, "b").ok());
  clock_.Advance(std::chrono::seconds(61));  // now within a minute of expiry
  ASSERT_TRUE(vcs->GetBucketPolicy(ctx_, "b").ok());

  EXPECT_EQ(BearersSent(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1", "Bearer tok-2"}));
  auto requests = server_.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&client_id=cid&client_secret=c%20s%26&refresh_token=r%2F1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(TokenFlowTest, ServiceAccountKeyIsExchangedWithASignedAssertion) {
  RsaKey rsa = NewRsaKey();
  CredentialsFile file({{"type", "service_account"},
                        {"client_email", "sa@p.iam.example"},
                        {"private_key", rsa.private_pem},
                        {"private_key_id", "k1"},
                        {"token_uri", "https://elsewhere.example/token"}});
  endpoints_.credentials_file = file.path();
  auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  auto token = (*tokens)->Fetch(ctx_);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->access_token.Reveal(), "tok-1");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);  // the file's token_uri is not used
  EXPECT_TRUE(
      requests[0].body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="))
      << requests[0].body;
}

// The file cannot redirect the signed assertion: its audience is the
// configured token endpoint, its key ID and issuer the file's.
TEST_F(TokenFlowTest, AssertionNamesTheConfiguredEndpointAndTheFilesKey) {
  RsaKey rsa = NewRsaKey();
  CredentialsFile file({{"type", "service_account"},
                        {"client_email", "sa@p.iam.example"},
                        {"private_key", rsa.private_pem},
                        {"private_key_id", "k1"},
                        {"token_uri", "https://elsewhere.example/token"},
                        {"audience", "https://elsewhere.example/token"}});
  endpoints_.credentials_file = file.path();
  auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  ASSERT_TRUE((*tokens)->Fetch(ctx_).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_TRUE(requests[0].body.starts_with(prefix)) << requests[0].body;
  const std::optional<std::string> jwt = core::PercentDecode(requests[0].body.substr(prefix.size()));
  ASSERT_TRUE(jwt.has_value());
  const size_t dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  ASSERT_NE(dot1, dot2);
  const Json header = Json::parse(DecodeJwtPart(jwt->substr(0, dot1)).value());
  const Json claims = Json::parse(DecodeJwtPart(jwt->substr(dot1 + 1, dot2 - dot1 - 1)).value());
  EXPECT_EQ(header, (Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}}));
  EXPECT_EQ(claims.at("aud"), endpoints_.token);
  EXPECT_EQ(claims.at("iss"), "sa@p.iam.example");
  EXPECT_EQ(claims.at("iat"), 1'700'000'000);
}

// Without a file named in the environment the per-user file under $HOME is
// used, and without that the hosted environment's token service; a named
// file that cannot be read is an error, not a reason to look further.
TEST_F(TokenFlowTest, CredentialsAreLookedForInOrder) {
  endpoints_.metadata = server_.base();
  const core::TempDir dir("order");
  const std::string explicit_file = dir.File("explicit.json");
  std::ofstream(explicit_file) << Json{{"type", "authorized_user"}, {"client_id", "c"}, {"client_secret", "s"},
                                       {"refresh_token", "from-explicit"}}
                                      .dump();
  const std::string with_file = dir.path() + "/with-file";
  std::filesystem::create_directories(with_file + "/.config/velctl");
  std::ofstream(UserCredentialsPath(with_file)) << Json{{"type", "authorized_user"}, {"client_id", "c"},
                                                        {"client_secret", "s"}, {"refresh_token", "from-home"}}
                                                       .dump();
  const std::string without_file = dir.path() + "/without-file";
  std::filesystem::create_directories(without_file + "/.config/velctl");
  const std::string missing = dir.File("missing.json");

  const std::string metadata = "/computeMetadata/v1/instance/service-accounts/default/token";
  struct Case {
    const char* name;
    std::string credentials_file;
    const char* home;  // null: unset
    std::string want;  // the token request's refresh token, the metadata path, or the error
  };
  const Case cases[] = {
      {"named file before the per-user file", explicit_file, with_file.c_str(), "from-explicit"},
      {"named file, no home", explicit_file, nullptr, "from-explicit"},
      {"per-user file", "", with_file.c_str(), "from-home"},
      {"home without the file", "", without_file.c_str(), metadata},
      {"home unset", "", nullptr, metadata},
      {"home empty", "", "", metadata},
      {"named file missing", missing, with_file.c_str(),
       "reading credentials file \"" + missing + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.requests().size();
    endpoints_.credentials_file = c.credentials_file;
    const core::ScopedEnv home("HOME", c.home);
    auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
    if (!tokens.ok()) {
      EXPECT_EQ(tokens.error().Message(), c.want);
      EXPECT_EQ(server_.requests().size(), before);
      continue;
    }
    ASSERT_TRUE((*tokens)->Fetch(ctx_).ok());
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::RecordedRequest& sent = requests.back();
    if (c.want == metadata) {
      EXPECT_EQ(sent.target, metadata);
    } else {
      EXPECT_EQ(sent.target, "/token");
      EXPECT_TRUE(sent.body.ends_with("&refresh_token=" + c.want)) << sent.body;
    }
  }
}

TEST_F(TokenFlowTest, HostedTokenServiceIsAskedWithoutAFile) {
  endpoints_.metadata = server_.base();
  const core::TempDir home("home");  // no per-user credentials file
  const core::ScopedEnv env("HOME", home.path().c_str());
  auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
  ASSERT_TRUE(tokens.ok());
  ASSERT_TRUE((*tokens)->Fetch(ctx_).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(requests[0].Header("Metadata-Flavor"), "Velmor");
}

TEST_F(TokenFlowTest, BadCredentialsFilesAreReportedAtOnce) {
  CredentialsFile no_secret({{"type", "authorized_user"}, {"client_id", "c"}, {"refresh_token", "r"}});
  CredentialsFile unknown(Json{{"type", "external_account"}});
  struct Case {
    std::string path, message;
  } cases[] = {
      {no_secret.path(), "credentials file \"" + no_secret.path() + "\" lacks \"client_secret\""},
      {unknown.path(), "credentials file \"" + unknown.path() + "\" has unsupported type \"external_account\""},
      {"/nonexistent/creds.json", "reading credentials file \"/nonexistent/creds.json\": No such file or directory"},
  };
  for (const Case& c : cases) {
    endpoints_.credentials_file = c.path;
    auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
    ASSERT_FALSE(tokens.ok()) << c.path;
    EXPECT_EQ(tokens.error().Message(), c.message);
  }
}

TEST_F(TokenFlowTest, NoSecretReachesErrorsOrStandardError) {
  CredentialsFile file({{"type", "authorized_user"},
                        {"client_id", "cid"},
                        {"client_secret", "secret-of-client"},
                        {"refresh_token", "secret-refresh"}});
  endpoints_.credentials_file = file.path();
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/token") {
      res.set_content(R"({"access_token":"secret-access","expires_in":3600})", "application/json");
      return;
    }
    res.status = 403;
    res.set_content(R"({"error":{"code":403,"message":"caller lacks permission"}})", "application/json");
  });
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
  ASSERT_TRUE(tokens.ok());
  ClientOptions options;
  options.endpoint = server_.base();
  options.token_source = *tokens;
  auto vcs = storage::Client::New(options);
  ASSERT_TRUE(vcs.ok());
  auto policy = vcs->GetBucketPolicy(ctx_, "b");
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(policy.ok());
  std::string text = policy.error().Message() + out;
  for (const char* secret : {"secret-access", "secret-refresh", "secret-of-client", "Bearer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(policy.error().Message(), "Error 403: caller lacks permission");
}

TEST_F(TokenFlowTest, TokenServiceRefusalNamesOnlyItsErrorFields) {
  CredentialsFile file(
      {{"type", "authorized_user"}, {"client_id", "c"}, {"client_secret", "s"}, {"refresh_token", "secret-refresh"}});
  endpoints_.credentials_file = file.path();
  server_.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request","echo":"secret-refresh"})",
                    "application/json");
  });
  auto tokens = FindDefaultCredentials(endpoints_, {}, std::make_shared<HttpTransport>());
  ASSERT_TRUE(tokens.ok());
  auto token = (*tokens)->Fetch(ctx_);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "fetching access token: Error 400: invalid_grant: Bad Request");
  EXPECT_EQ(status::ApproximateCanonicalCode(token.error()), status::kInvalidArgument);
}

}  // namespace
}  // namespace cloud
