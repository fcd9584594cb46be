// HTTPS mode: with a certificate the REST services speak TLS only.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "standin_fixture.h"

namespace standin::testing {
namespace {

constexpr long kValidSeconds = 3600;

// Writes a self-signed certificate for 127.0.0.1 and its key; false on failure.
bool WriteSelfSignedCertificate(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return false;
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so a slightly slower clock does not find it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, as self-signing requires. The name belongs to the certificate and must
  // not be freed here.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients connect by address, so the name they verify has to be an IP entry, not a DNS one.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) return false;
  X509_add_ext(cert.get(), san, -1);
  // The certificate took its own copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  std::FILE* c = std::fopen(cert_path.c_str(), "w");
  std::FILE* k = std::fopen(key_path.c_str(), "w");
  // The null tests come first, so neither writer is reached unless both files opened.
  const bool ok = c && k && PEM_write_X509(c, cert.get()) == 1 &&
                  PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  return ok;
}

class StandinHttpsTest : public StandinTest {};

TEST_F(StandinHttpsTest, RestServicesSpeakTlsWithTheGivenCertificate) {
  StandinConfig config;
  config.tls_cert = dir_ + "/cert.pem";
  config.tls_key = dir_ + "/key.pem";
  config.options.tls = true;
  ASSERT_TRUE(WriteSelfSignedCertificate(config.tls_cert, config.tls_key));
  StartStandin(config);

  httplib::SSLClient tls("127.0.0.1", Port("oauth"));
  // The certificate signed itself, so it serves as its own authority.
  tls.set_ca_cert_path(config.tls_cert.c_str());
  tls.enable_server_certificate_verification(true);
  const std::string audience = "https://127.0.0.1:" + std::to_string(Port("oauth")) + "/token";
  auto res = tls.Post("/token", httplib::Params{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                                {"assertion", SignJwt(GrantClaims(kDeployer, audience), kDeployerKeyId,
                                                                      SigningKey().private_pem)}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string token = nlohmann::json::parse(res->body)["access_token"];

  httplib::SSLClient storage("127.0.0.1", Port("storage"));
  storage.set_ca_cert_path(config.tls_cert.c_str());
  storage.enable_server_certificate_verification(true);
  auto listed = storage.Get("/storage/v1/b?project=demo-proj", AuthHeaders(token));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);

  // The same request has just succeeded over TLS, so the missing response comes down to the
  // connection.
  EXPECT_FALSE(Client("storage")->Get("/storage/v1/b?project=demo-proj", AuthHeaders(token)));
}

// The key path stays empty, and Start must return an error instead of falling back to plain HTTP.
TEST_F(StandinHttpsTest, CertificateWithoutKeyIsRefused) {
  auto state = ParseState(SeedStateJson());
  ASSERT_TRUE(state.ok());
  StandinConfig config;
  config.tls_cert = dir_ + "/cert.pem";
  EXPECT_FALSE(Standin::Start(std::move(*state), config).ok());
}

}  // namespace
}  // namespace standin::testing
