// Fetching access tokens from the token endpoint and the hosted token service.
#include "cloud/token_endpoint.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud/request_path.h"
#include "cloud/service_error.h"
#include "core/encoding.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Lifetime assumed when a token answer gives none.
constexpr long long kDefaultTokenSeconds = 3600;
// The longest lifetime believed: a larger one would overflow the time
// arithmetic and keep a token far longer than any service issues one.
constexpr long long kMaxTokenSeconds = 24 * 3600;
constexpr std::string_view kMetadataTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";

// The RSA private key of a PEM text (PKCS #8 or PKCS #1), or null. The decoders
// are asked for RSA keys only: setting up every decoder the library has, for
// every key type, costs more than the signature itself.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ReadRsaKey(const std::string& pem) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t length = pem.size();
  // Without a password callback an encrypted key fails to decode, as it should.
  if (decoder == nullptr || OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return {key, &EVP_PKEY_free};
}

// The signature's RSA blinding draws from the library's random generators,
// which the first draw sets up. Their default kind runs on AES-256-CTR, and
// fetching that cipher builds every cipher method the providers offer; the
// hash kind on SHA-256 (of the same strength) reuses the digest methods the
// signature has fetched already. The choice holds only while no generator
// exists: after that the call fails and the library keeps its own.
// The library is also told not to free all of its state in a handler at the
// process's exit, work the exit does not need (the system takes the memory
// back); its first initialisation decides.
void SetUpCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA256");
  });
}

core::Result<std::string> SignRs256(const std::string& pem, std::string_view input) {
  SetUpCrypto();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key = ReadRsaKey(pem);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return core::New("service account private key is not a PEM RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    return core::New("signing the service account assertion failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return core::New("signing the service account assertion failed");
  }
  signature.resize(length);
  return signature;
}

std::string FormBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += EscapeSegment(name) + "=" + EscapeSegment(value);
  }
  return body;
}

// The answer of a token request, or the request's error.
core::Result<Token> ReadTokenResult(const core::Result<HttpResponse>& answer) {
  if (!answer.ok()) return core::Errorf("fetching access token: %w", answer.error());
  return ReadTokenAnswer(*answer);
}

core::Result<Token> PostForm(const core::Context& ctx, HttpTransport& transport, const std::string& endpoint,
                             std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = std::move(body);
  request.has_body = true;
  return ReadTokenResult(transport.Send(ctx, request));
}

class ServiceAccountTokenSource : public TokenSource {
 public:
  ServiceAccountTokenSource(std::shared_ptr<HttpTransport> transport, std::string endpoint, ServiceAccountKey key,
                            std::vector<std::string> scopes)
      : transport_(std::move(transport)),
        endpoint_(std::move(endpoint)),
        key_(std::move(key)),
        scopes_(std::move(scopes)) {}

  core::Result<Token> Fetch(const core::Context& ctx) override {
    core::Result<std::string> assertion = SignAssertion(key_, scopes_, endpoint_, core::Now());
    if (!assertion.ok()) return core::Errorf("fetching access token: %w", assertion.error());
    return PostForm(ctx, *transport_, endpoint_,
                    FormBody({{"grant_type", kJwtBearerGrant}, {"assertion", *assertion}}));
  }

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::string endpoint_;
  ServiceAccountKey key_;
  std::vector<std::string> scopes_;
};

class RefreshTokenSource : public TokenSource {
 public:
  RefreshTokenSource(std::shared_ptr<HttpTransport> transport, std::string endpoint, RefreshCredentials credentials)
      : transport_(std::move(transport)), endpoint_(std::move(endpoint)), credentials_(std::move(credentials)) {}

  core::Result<Token> Fetch(const core::Context& ctx) override {
    return PostForm(ctx, *transport_, endpoint_,
                    FormBody({{"grant_type", "refresh_token"},
                              {"client_id", credentials_.client_id},
                              {"client_secret", credentials_.client_secret},
                              {"refresh_token", credentials_.refresh_token}}));
  }

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::string endpoint_;
  RefreshCredentials credentials_;
};

class MetadataTokenSource : public TokenSource {
 public:
  MetadataTokenSource(std::shared_ptr<HttpTransport> transport, std::string endpoint)
      : transport_(std::move(transport)), endpoint_(std::move(endpoint)) {}

  core::Result<Token> Fetch(const core::Context& ctx) override {
    HttpRequest request;
    request.url = endpoint_ + std::string(kMetadataTokenPath);
    request.headers = {{"Metadata-Flavor", "Velmor"}};
    // The hosted token service is a link-local plain-HTTP service.
    request.allow_plain_http = true;
    return ReadTokenResult(transport_->Send(ctx, request));
  }

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::string endpoint_;
};

}  // namespace

// The answer itself is never quoted in an error: only its "error" and
// "error_description" fields are.
core::Result<Token> ReadTokenAnswer(const HttpResponse& answer) {
  Json json = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (answer.status < 200 || answer.status > 299) {
    std::string message;
    if (json.is_object()) {
      for (const char* field : {"error", "error_description"}) {
        auto it = json.find(field);
        if (it == json.end() || !it->is_string()) continue;
        message += (message.empty() ? "" : ": ") + it->get<std::string>();
      }
    }
    if (message.empty()) message = "the token service refused the request";
    return core::Errorf("fetching access token: %w",
                        NewServiceError(CodeForHttpStatus(static_cast<int>(answer.status)),
                                        static_cast<int>(answer.status), message));
  }
  if (!json.is_object() || !json.contains("access_token") || !json["access_token"].is_string() ||
      json["access_token"].get<std::string>().empty()) {
    return core::Errorf("fetching access token: %w",
                        status::Error(status::kInternal, "token service answer has no access token"));
  }
  // 0 or less: the token serves this request and is refreshed next time.
  long long expires_in = kDefaultTokenSeconds;
  if (auto it = json.find("expires_in"); it != json.end() && it->is_number()) {
    const double seconds = it->get<double>();
    expires_in = seconds > 0 ? static_cast<long long>(std::min<double>(seconds, kMaxTokenSeconds)) : 0;
  }
  return Token{AccessToken(json["access_token"].get<std::string>()), core::Now() + std::chrono::seconds(expires_in)};
}

core::Result<std::string> SignAssertion(const ServiceAccountKey& key, const std::vector<std::string>& scopes,
                                        std::string_view audience, core::Time now) {
  long long issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string scope;
  for (const std::string& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  Json claims = {{"iss", key.client_email},
                 {"scope", scope},
                 {"aud", audience},
                 {"iat", issued},
                 {"exp", issued + kAssertionLifetime.count()}};
  std::string signing_input;
  try {
    signing_input = core::Base64UrlEncode(header.dump()) + "." + core::Base64UrlEncode(claims.dump());
  } catch (const Json::exception&) {
    return core::New("the service account key or the scopes hold text that is not valid UTF-8");
  }
  core::Result<std::string> signature = SignRs256(key.private_key_pem, signing_input);
  if (!signature.ok()) return signature.error();
  return signing_input + "." + core::Base64UrlEncode(*signature);
}

std::unique_ptr<TokenSource> NewServiceAccountTokenSource(std::shared_ptr<HttpTransport> transport,
                                                          std::string token_endpoint, ServiceAccountKey key,
                                                          std::vector<std::string> scopes) {
  return std::make_unique<ServiceAccountTokenSource>(std::move(transport), std::move(token_endpoint), std::move(key),
                                                     std::move(scopes));
}

std::unique_ptr<TokenSource> NewRefreshTokenSource(std::shared_ptr<HttpTransport> transport, std::string token_endpoint,
                                                   RefreshCredentials credentials) {
  return std::make_unique<RefreshTokenSource>(std::move(transport), std::move(token_endpoint), std::move(credentials));
}

std::unique_ptr<TokenSource> NewMetadataTokenSource(std::shared_ptr<HttpTransport> transport,
                                                    std::string metadata_endpoint) {
  return std::make_unique<MetadataTokenSource>(std::move(transport), std::move(metadata_endpoint));
}

}  // namespace cloud
