// The stand-in test fixture: keys, grants, seeded state and clients.
#include "core/encoding.h"
#include "standin_fixture.h"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <fstream>


namespace standin::testing {
namespace {

constexpr int kTestKeyBits = 2048;

std::string PemOf(EVP_PKEY* key, bool private_part) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher and password arguments leave the private key unencrypted, so SignJwt can read
  // it back without a prompt.
  if (private_part)
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied out before bio is freed on
  // return.
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

const TestKey& SigningKey() {
  // Generated on first use and kept for the whole process: RSA generation is slow, and the seeded
  // public key must match the one that signs later.
  static const TestKey key = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(kTestKeyBits), &EVP_PKEY_free);
    return TestKey{PemOf(pkey.get(), true), PemOf(pkey.get(), false)};
  }();
  return key;
}

std::string SignJwt(const nlohmann::json& claims, const std::string& kid, const std::string& private_pem) {
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}};
  // The signature covers exactly these bytes, header and claims joined by a dot, so the same
  // string is reused in the result rather than encoded again.
  const std::string signed_part = core::Base64UrlEncode(header.dump()) + "." + core::Base64UrlEncode(claims.dump());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  // Called with a null buffer, this only reports the largest signature size, 256 bytes for a
  // 2048-bit key; the second call signs into a buffer of that size.
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signed_part.data()),
                 signed_part.size());
  std::string signature(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
  // The second call sets size to the length really written, which may be less than the maximum.
  signature.resize(size);
  return signed_part + "." + core::Base64UrlEncode(signature);
}

nlohmann::json GrantClaims(const std::string& issuer, const std::string& audience) {
  // JWT times are whole seconds since the Unix epoch; the grant runs for one hour, so iat 1000
  // gives exp 4600.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return {{"iss", issuer},
          {"scope", "https://www.velmorapis.com/auth/cloud-platform"},
          {"aud", audience},
          {"iat", now},
          {"exp", now + 3600}};
}

std::string SeedStateJson() {
  const std::string pem = SigningKey().public_pem;
  const std::string ring = std::string("projects/") + kProject + "/locations/global/keyRings/ring1";
  // nlohmann turns a brace list into an object when each element is a pair starting with a string,
  // and into an array otherwise. A list holding a single record therefore needs its extra pair of
  // braces; dropping one changes the JSON's shape. Among the key versions, dec4096 has a disabled
  // one and lists 10 ahead of 9, so list order differs from numeric order, while dec-sha512 and
  // sym have none seeded.
  nlohmann::json state = {
      {"projects",
       {{{"id", kProject},
         {"number", 1234},
         {"policy",
          {{"bindings", {{{"role", "roles/owner"}, {"members", {std::string("serviceAccount:") + kDeployer}}}}}}}},
        {{"id", kOtherProject},
         {"number", 5678},
         {"policy",
          {{"bindings", {{{"role", "roles/owner"}, {"members", {std::string("serviceAccount:") + kOutsider}}}}}}}}}},
      {"buckets", {{{"name", "existing-bucket"}, {"project", kProject}, {"location", "EU"}}}},
      {"key_rings", {{{"name", ring}}}},
      {"crypto_keys",
       {{{"name", ring + "/cryptoKeys/dec4096"},
         {"purpose", "ASYMMETRIC_DECRYPT"},
         {"algorithm", "RSA_DECRYPT_OAEP_4096_SHA256"}},
        {{"name", ring + "/cryptoKeys/dec-sha512"},
         {"purpose", "ASYMMETRIC_DECRYPT"},
         {"algorithm", "RSA_DECRYPT_OAEP_4096_SHA512"}},
        {{"name", ring + "/cryptoKeys/sym"},
         {"purpose", "ENCRYPT_DECRYPT"},
         {"algorithm", "VELMOR_SYMMETRIC_ENCRYPTION"}}}},
      {"key_versions",
       {{{"name", ring + "/cryptoKeys/dec4096/cryptoKeyVersions/1"}, {"state", "ENABLED"}, {"public_key_pem", pem}},
        {{"name", ring + "/cryptoKeys/dec4096/cryptoKeyVersions/2"}, {"state", "DISABLED"}},
        {{"name", ring + "/cryptoKeys/dec4096/cryptoKeyVersions/10"}, {"state", "ENABLED"}},
        {{"name", ring + "/cryptoKeys/dec4096/cryptoKeyVersions/9"}, {"state", "ENABLED"}}}},
      {"service_accounts",
       {{{"email", kDeployer}, {"project", kProject}}, {{"email", kOutsider}, {"project", kOtherProject}}}},
      {"account_keys",
       {{{"key_id", kDeployerKeyId}, {"email", kDeployer}, {"public_key_pem", pem}},
        {{"key_id", kOutsiderKeyId}, {"email", kOutsider}, {"public_key_pem", pem}}}},
      {"authorized_users",
       {{{"email", "person@example.com"},
         {"client_id", "cid"},
         {"client_secret", "csecret"},
         {"refresh_token", "rtoken"}}}},
      {"appliances",
       {{{"name", std::string("projects/") + kProject + "/locations/us-central1/appliances/app1"},
         {"sessionId", "S1"},
         {"model", "FA_STORAGE_7"},
         {"onlineEnabled", true},
         {"offlineImportFeature", {{"stsAccount", "tenant@tenant.iam.velmorserviceaccount.com"}}}}}}};
  return state.dump();
}

void StandinTest::SetUp() {
  temp_.emplace("standin-test");
  dir_ = temp_->path();
  log_path_ = dir_ + "/requests.jsonl";
}

void StandinTest::TearDown() {
  standin_.reset();
  temp_.reset();
}

void StandinTest::StartStandin(StandinConfig config) {
  // LogLines reads log_path_, so a test that sets its own request_log must read that file itself.
  if (config.request_log.empty()) config.request_log = log_path_;
  auto state = ParseState(SeedStateJson());
  // ASSERT_TRUE leaves only this function on failure; the calling test carries on with standin_
  // unset unless it checks for a fatal failure.
  ASSERT_TRUE(state.ok()) << state.error().Message();
  auto started = Standin::Start(std::move(*state), config);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  standin_ = std::move(*started);
  // Needs standin_ in place, since the token request looks up the oauth port. It is skipped under
  // TLS because TokenUrl and Client speak plain HTTP, which leaves deployer_token_ unset here.
  if (!config.options.tls) deployer_token_ = TokenFor(kDeployer, kDeployerKeyId);
}

std::string StandinTest::TokenUrl() const { return "http://127.0.0.1:" + std::to_string(Port("oauth")) + "/token"; }

std::unique_ptr<httplib::Client> StandinTest::Client(const std::string& service) const {
  return std::make_unique<httplib::Client>("127.0.0.1", Port(service));
}

std::string StandinTest::TokenFor(const std::string& email, const std::string& kid) {
  const std::string jwt = SignJwt(GrantClaims(email, TokenUrl()), kid, SigningKey().private_pem);
  auto res = Client("oauth")->Post(
      "/token", httplib::Params{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}});
  // A refused grant or a failed connection gives an empty string rather than a test failure, so
  // callers check the result themselves.
  if (!res || res->status != 200) return "";
  return nlohmann::json::parse(res->body).value("access_token", "");
}

httplib::Headers StandinTest::AuthHeaders(const std::string& token) const {
  return {{"Authorization", "Bearer " + token}};
}

httplib::Result StandinTest::Send(const std::string& service, const std::string& method, const std::string& path,
                                  const nlohmann::json& body, const std::string& token, httplib::Headers extra) {
  // An empty token means the deployer's, so each request carries an Authorization header.
  httplib::Headers headers = AuthHeaders(token.empty() ? deployer_token_ : token);
  // httplib's Headers is a multimap: an extra header with a name already present is added beside
  // it and doesn't replace it.
  headers.insert(extra.begin(), extra.end());
  auto client = Client(service);
  // A null body is sent as empty text; dump() would turn it into the word "null".
  const std::string text = body.is_null() ? "" : body.dump();
  // GET ignores the body, and any method other than GET and PUT goes out as POST.
  if (method == "GET") return client->Get(path, headers);
  if (method == "PUT") return client->Put(path, headers, text, "application/json");
  return client->Post(path, headers, text, "application/json");
}

std::unique_ptr<velmor::cloud::kms::v1::KeyManagementService::Stub> StandinTest::KmsStub() const {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(Port("kms")), grpc::InsecureChannelCredentials());
  // The stub shares ownership of the channel, so it stays usable after this local goes away.
  return velmor::cloud::kms::v1::KeyManagementService::NewStub(channel);
}

std::unique_ptr<grpc::ClientContext> StandinTest::KmsContext(const std::string& token) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // gRPC metadata keys must be lowercase. A ClientContext serves a single call, so each call needs
  // a fresh one from here.
  ctx->AddMetadata("authorization", "Bearer " + (token.empty() ? deployer_token_ : token));
  return ctx;
}

std::vector<nlohmann::json> StandinTest::LogLines() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(log_path_);
  // Each line must be a complete JSON value, or parse throws; a log that can't be opened gives an
  // empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace standin::testing
