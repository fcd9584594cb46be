// The key-management service: creation, the first version's generation wait,
// filtered and ordered listing, and key policies, with its status codes.
#include "kms_service.h"

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "rsa_public_keys.h"
#include "standin_fixture.h"

namespace standin::testing {
namespace {

namespace kms = velmor::cloud::kms::v1;
using grpc::StatusCode;

// Parent of the rings that the tests create and list.
constexpr const char* kLocation = "projects/demo-proj/locations/global";
constexpr const char* kRing = "projects/demo-proj/locations/global/keyRings/ring1";
// The tests use ring1 and this key without creating them, so the state behind StandinTest must
// already hold both, with the key's versions 1, 2, 9 and 10. Changing that seeded state changes
// the expected lists and the number of the next version below.
constexpr const char* kKey = "projects/demo-proj/locations/global/keyRings/ring1/cryptoKeys/dec4096";
// How many GetPublicKey calls on a new key's first version fail before one succeeds; SetUp hands
// it to the server as key_enable_polls.
constexpr int kPolls = 3;

// Runs each test against a server of its own, so rings, versions and policies written by one test
// are not seen by the next.
class StandinKmsTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    StandinConfig config;
    config.options.key_enable_polls = kPolls;
    // One item per page makes a listing of two or more items cross a page boundary, so the loops
    // below really depend on the page tokens.
    config.options.page_size = 1;
    StartStandin(config);
    stub_ = KmsStub();
  }

  // Returns just the status, since the callers compare codes; the ring in the answer is dropped.
  grpc::Status CreateRing(const std::string& id) {
    kms::CreateKeyRingRequest req;
    req.set_parent(kLocation);
    req.set_key_ring_id(id);
    kms::KeyRing ring;
    // A gRPC client context serves a single call, so a fresh one is made here. The temporary lives
    // until the end of the full expression and so outlasts the blocking call.
    return stub_->CreateKeyRing(KmsContext().get(), req, &ring);
  }

  // The purpose is fixed to decryption while the algorithm is the caller's choice, which lets
  // CreateKeyErrors send a pair that does not fit together.
  grpc::Status CreateDecryptKey(const std::string& ring, const std::string& id,
                                kms::CryptoKeyVersion::CryptoKeyVersionAlgorithm algorithm, kms::CryptoKey* out) {
    kms::CreateCryptoKeyRequest req;
    req.set_parent(ring);
    req.set_crypto_key_id(id);
    req.mutable_crypto_key()->set_purpose(kms::CryptoKey::ASYMMETRIC_DECRYPT);
    req.mutable_crypto_key()->mutable_version_template()->set_algorithm(algorithm);
    req.mutable_crypto_key()->mutable_version_template()->set_protection_level(kms::SOFTWARE);
    return stub_->CreateCryptoKey(KmsContext().get(), req, out);
  }

  grpc::Status PublicKey(const std::string& version, kms::PublicKey* out) {
    kms::GetPublicKeyRequest req;
    req.set_name(version);
    return stub_->GetPublicKey(KmsContext().get(), req, out);
  }

  // Every page of a listing of the key's versions, as names.
  std::vector<std::string> VersionNames(const std::string& filter, const std::string& order) {
    // Stays partly filled when a page fails; the caller then compares what was collected so far.
    std::vector<std::string> names;
    kms::ListCryptoKeyVersionsRequest req;
    req.set_parent(kKey);
    req.set_filter(filter);
    req.set_order_by(order);
    do {
      kms::ListCryptoKeyVersionsResponse resp;
      grpc::Status s = stub_->ListCryptoKeyVersions(KmsContext().get(), req, &resp);
      // ASSERT_TRUE needs a function that returns void, so the failure is recorded here and the
      // loop is left by the break that follows.
      EXPECT_TRUE(s.ok()) << s.error_message();
      if (!s.ok()) break;
      // Keeps the text after the last slash: a name ending in "/cryptoKeyVersions/10" gives "10".
      for (const auto& v : resp.crypto_key_versions()) names.push_back(v.name().substr(v.name().rfind('/') + 1));
      // Parent, filter and order stay in the request from page to page and the token alone
      // changes. An empty token marks the last page and ends the loop.
      req.set_page_token(resp.next_page_token());
    } while (!req.page_token().empty());
    return names;
  }

  std::unique_ptr<kms::KeyManagementService::Stub> stub_;
};

// The kept public keys are real keys of the size their algorithms name.
TEST(RsaPublicKeysTest, EachSizeHasAKeyOfThatSize) {
  for (int bits : {2048, 3072, 4096}) {
    SCOPED_TRACE(bits);
    const std::string_view pem = RsaPublicKeyPem(bits);
    // The BIO reads the bytes of pem in place, so they must outlive it. The length is passed
    // because a string_view need not end in a null character.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    // Gives null when the text is not a readable public key, which the assertion below turns into
    // a stop before the key is used.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
  }
  // A size without a kept key gives an empty text instead of a key of another size.
  EXPECT_TRUE(RsaPublicKeyPem(1024).empty());
}

TEST_F(StandinKmsTest, KeyRingIsCreatedOnceThenAlreadyExists) {
  EXPECT_TRUE(CreateRing("LA-S1-ring").ok());
  EXPECT_EQ(CreateRing("LA-S1-ring").error_code(), StatusCode::ALREADY_EXISTS);
  // The blank and the exclamation mark make the id malformed, which has a code of its own, apart
  // from that of a duplicate.
  EXPECT_EQ(CreateRing("bad id!").error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(StandinKmsTest, FirstVersionAnswersFailedPreconditionUntilPolledEnough) {
  kms::CryptoKey key;
  ASSERT_TRUE(CreateDecryptKey(kRing, "LA-S1-key", kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_2048_SHA256, &key).ok());
  EXPECT_EQ(key.name(), std::string(kRing) + "/cryptoKeys/LA-S1-key");
  // No version was asked for: creating the key also creates version 1, so its name can be built
  // from the key's name.
  const std::string first = key.name() + "/cryptoKeyVersions/1";
  kms::PublicKey pub;
  // The wait is counted in calls, not in time, so no sleep is needed. With kPolls at 3, polls 0, 1
  // and 2 fail and the fourth call, after the loop, succeeds.
  for (int poll = 0; poll < kPolls; ++poll) {
    EXPECT_EQ(PublicKey(first, &pub).error_code(), StatusCode::FAILED_PRECONDITION) << "poll " << poll;
  }
  ASSERT_TRUE(PublicKey(first, &pub).ok());
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // check.
  EXPECT_EQ(pub.pem().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(pub.algorithm(), kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_2048_SHA256);
  // The same id is refused even though purpose and algorithm are the same as in the first call.
  kms::CryptoKey again;
  EXPECT_EQ(
      CreateDecryptKey(kRing, "LA-S1-key", kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_2048_SHA256, &again).error_code(),
      StatusCode::ALREADY_EXISTS);
}

TEST_F(StandinKmsTest, CreateKeyErrors) {
  kms::CryptoKey key;
  // A missing ring inside the usable project is NOT_FOUND, whereas the ring in another project
  // further down is PERMISSION_DENIED.
  EXPECT_EQ(CreateDecryptKey(std::string(kLocation) + "/keyRings/none", "k",
                             kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256, &key)
                .error_code(),
            StatusCode::NOT_FOUND);
  // The helper still sets the decryption purpose, so the symmetric algorithm contradicts it.
  EXPECT_EQ(CreateDecryptKey(kRing, "k", kms::CryptoKeyVersion::VELMOR_SYMMETRIC_ENCRYPTION, &key).error_code(),
            StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(CreateDecryptKey("projects/other-proj/locations/global/keyRings/r", "k",
                             kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256, &key)
                .error_code(),
            StatusCode::PERMISSION_DENIED);
  kms::PublicKey pub;
  EXPECT_EQ(PublicKey(std::string(kKey) + "/cryptoKeyVersions/77", &pub).error_code(), StatusCode::NOT_FOUND);
  // Version 2 exists, as the unfiltered listing in the next test shows, but its state keeps it
  // from handing out a public key; version 77 above does not exist at all.
  EXPECT_EQ(PublicKey(std::string(kKey) + "/cryptoKeyVersions/2", &pub).error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(PublicKey("not/a/name", &pub).error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(StandinKmsTest, EnabledVersionsByNameTextDescendingAcrossPages) {
  // Names sort as text, not as numbers: "9" comes before "10" in descending order because '9' is
  // greater than '1', and "10" comes before its own prefix "1". By number the order would be 10,
  // 9, 1. Version 2 is dropped by the filter.
  EXPECT_EQ(VersionNames("state=ENABLED", "name desc"), (std::vector<std::string>{"9", "10", "1"}));
  // Without filter and order, all four versions come in ascending text order, so "10" stands
  // before "2".
  EXPECT_EQ(VersionNames("", ""), (std::vector<std::string>{"1", "10", "2", "9"}));
  kms::ListCryptoKeyVersionsRequest req;
  req.set_parent(kKey);
  // The missing equals sign makes the filter unreadable, and that must be an error rather than an
  // empty or unfiltered list.
  req.set_filter("state ENABLED");
  kms::ListCryptoKeyVersionsResponse resp;
  EXPECT_EQ(stub_->ListCryptoKeyVersions(KmsContext().get(), req, &resp).error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(StandinKmsTest, NewVersionIsEnabledAtOnceAndNumberedAfterTheLast) {
  kms::CreateCryptoKeyVersionRequest req;
  req.set_parent(kKey);
  kms::CryptoKeyVersion v;
  ASSERT_TRUE(stub_->CreateCryptoKeyVersion(KmsContext().get(), req, &v).ok());
  // The number follows the highest one, 10. Taking the last name in text order, "9", would give 10
  // again and clash with an existing version.
  EXPECT_EQ(v.name(), std::string(kKey) + "/cryptoKeyVersions/11");
  // The fixture's polls apply to the first version of a new key; a version added to an existing
  // key does not wait for them.
  EXPECT_EQ(v.state(), kms::CryptoKeyVersion::ENABLED);
}

TEST_F(StandinKmsTest, KeyFilterWithTabKeepsSuitableDecryptKeysOnly) {
  kms::ListCryptoKeysRequest req;
  req.set_parent(kRing);
  req.set_filter(kDecryptKeyFilter);
  // Pins the length of the filter: 31 characters up to and including the tab, one parenthesis,
  // three clauses of 54, two separators of 4 and the closing parenthesis make 203.
  ASSERT_EQ(std::string(kDecryptKeyFilter).size(), 203u);
  std::vector<std::string> names;
  do {
    kms::ListCryptoKeysResponse resp;
    ASSERT_TRUE(stub_->ListCryptoKeys(KmsContext().get(), req, &resp).ok());
    for (const auto& k : resp.crypto_keys()) names.push_back(k.name());
    req.set_page_token(resp.next_page_token());
  } while (!req.page_token().empty());
  EXPECT_EQ(names, (std::vector<std::string>{kKey}));

  std::string with_blank = kDecryptKeyFilter;
  // A blank for the tab keeps the length at 203, so the size check cannot notice such an edit; the
  // server's refusal does.
  with_blank[with_blank.find('\t')] = ' ';
  req.set_filter(with_blank);
  req.clear_page_token();
  kms::ListCryptoKeysResponse resp;
  EXPECT_EQ(stub_->ListCryptoKeys(KmsContext().get(), req, &resp).error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(StandinKmsTest, KeyRingsOfALocation) {
  ASSERT_TRUE(CreateRing("ring2").ok());
  kms::ListKeyRingsRequest req;
  req.set_parent(kLocation);
  std::vector<std::string> names;
  do {
    kms::ListKeyRingsResponse resp;
    ASSERT_TRUE(stub_->ListKeyRings(KmsContext().get(), req, &resp).ok());
    for (const auto& r : resp.key_rings()) names.push_back(r.name());
    req.set_page_token(resp.next_page_token());
  } while (!req.page_token().empty());
  EXPECT_EQ(names, (std::vector<std::string>{kRing, std::string(kLocation) + "/keyRings/ring2"}));
  // A location without rings answers OK with an empty list, not NOT_FOUND.
  req.set_parent("projects/demo-proj/locations/us-east1");
  kms::ListKeyRingsResponse empty;
  ASSERT_TRUE(stub_->ListKeyRings(KmsContext().get(), req, &empty).ok());
  EXPECT_EQ(empty.key_rings_size(), 0);
}

TEST_F(StandinKmsTest, KeyPolicyWriteNeedsCurrentEtag) {
  kms::GetIamPolicyRequest get;
  get.set_resource(kKey);
  kms::Policy policy;
  ASSERT_TRUE(stub_->GetIamPolicy(KmsContext().get(), get, &policy).ok());
  // The binding is added to the policy just read, so the etag of that read travels back with the
  // write.
  auto* binding = policy.add_bindings();
  binding->set_role("roles/cloudkms.publicKeyViewer");
  binding->add_members("serviceAccount:la-s1@sa.iam.velmorserviceaccount.com");
  kms::SetIamPolicyRequest set;
  set.set_resource(kKey);
  *set.mutable_policy() = policy;
  kms::Policy written;
  ASSERT_TRUE(stub_->SetIamPolicy(KmsContext().get(), set, &written).ok());
  EXPECT_EQ(written.bindings_size(), 1);
  // The etag must move with the write, or the repeated request below could not be told from a
  // current one.
  EXPECT_NE(written.etag(), policy.etag());
  // Sends the same request again: it still carries the etag from before the first write and is now
  // out of date.
  EXPECT_EQ(stub_->SetIamPolicy(KmsContext().get(), set, &written).error_code(), StatusCode::ABORTED);
  get.set_resource(std::string(kRing) + "/cryptoKeys/none");
  EXPECT_EQ(stub_->GetIamPolicy(KmsContext().get(), get, &policy).error_code(), StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace standin::testing
