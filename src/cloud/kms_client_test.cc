#include "cloud/kms_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "cloud/http_curl.h"
#include "cloud/http_transport.h"
#include "cloud/service_error.h"
#include "cloud/test_certificates.h"
#include "cloud/test_dial_check.h"
#include "cloud/test_server.h"
#include "cloud/tls_trust.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "util/status/classify.h"

namespace cloud::kms {
namespace {

class FixedTokens : public TokenSource {
 public:
  core::Result<Token> Fetch(const core::Context&) override {
    return Token{AccessToken("kms-token"), core::Now() + std::chrono::hours(1)};
  }
};

// An in-process key-management service: answers from fixed data, fails where
// told, and records what the client sent.
class FakeKms final : public v1::KeyManagementService::Service {
 public:
  grpc::Status CreateKeyRing(grpc::ServerContext* call, const v1::CreateKeyRingRequest* req,
                             v1::KeyRing* ring) override {
    Note(call);
    if (req->key_ring_id() == "taken") return {grpc::StatusCode::ALREADY_EXISTS, "KeyRing taken already exists."};
    ring->set_name(req->parent() + "/keyRings/" + req->key_ring_id());
    return grpc::Status::OK;
  }
  grpc::Status GetPublicKey(grpc::ServerContext* call, const v1::GetPublicKeyRequest*, v1::PublicKey* key) override {
    Note(call);
    if (!public_key) return {grpc::StatusCode::FAILED_PRECONDITION, "version is being generated"};
    *key = *public_key;
    return grpc::Status::OK;
  }
  grpc::Status ListCryptoKeyVersions(grpc::ServerContext* call, const v1::ListCryptoKeyVersionsRequest* req,
                                     v1::ListCryptoKeyVersionsResponse* resp) override {
    Note(call);
    list_requests.push_back(*req);
    int page = req->page_token().empty() ? 0 : std::stoi(req->page_token());
    if (page == fail_page) return {grpc::StatusCode::UNAVAILABLE, "try later"};
    resp->add_crypto_key_versions()->set_name(req->parent() + "/cryptoKeyVersions/" + std::to_string(9 - page));
    if (page < 2) resp->set_next_page_token(std::to_string(page + 1));
    return grpc::Status::OK;
  }
  grpc::Status GetIamPolicy(grpc::ServerContext* call, const v1::GetIamPolicyRequest*, v1::Policy* policy) override {
    Note(call);
    *policy = stored;
    return grpc::Status::OK;
  }
  grpc::Status SetIamPolicy(grpc::ServerContext* call, const v1::SetIamPolicyRequest* req,
                            v1::Policy* policy) override {
    Note(call);
    stored = req->policy();
    *policy = stored;
    return grpc::Status::OK;
  }

  std::vector<std::string> authorizations;
  std::vector<std::chrono::system_clock::time_point> deadlines;
  std::vector<v1::ListCryptoKeyVersionsRequest> list_requests;
  v1::Policy stored;
  int fail_page = -1;
  std::optional<v1::PublicKey> public_key;  // none: the version is not ready

 private:
  void Note(grpc::ServerContext* call) {
    deadlines.push_back(call->deadline());
    auto it = call->client_metadata().find("authorization");
    authorizations.emplace_back(
        it == call->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
  }
};

class KmsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto client = Client::New(ctx_, Options());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = std::move(*client);
  }
  ~KmsClientTest() override {
    if (server_) server_->Shutdown();
  }
  ClientOptions Options() const {
    ClientOptions options;
    options.endpoint = "127.0.0.1:" + std::to_string(port_);
    options.token_source = std::make_shared<FixedTokens>();
    return options;
  }

  core::Context ctx_ = core::Context::Background();
  FakeKms service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(KmsClientTest, CallsCarryTheBearerTokenAndAnswer) {
  v1::CreateKeyRingRequest req;
  req.set_parent("projects/p/locations/global");
  req.set_key_ring_id("LA-S1-ring");
  auto ring = client_->CreateKeyRing(ctx_, req);
  ASSERT_TRUE(ring.ok()) << ring.error().Message();
  EXPECT_EQ(ring->name(), "projects/p/locations/global/keyRings/LA-S1-ring");
  EXPECT_EQ(service_.authorizations, (std::vector<std::string>{"Bearer kms-token"}));
}

TEST_F(KmsClientTest, StatusesBecomeCanonicalCodes) {
  v1::CreateKeyRingRequest req;
  req.set_parent("projects/p/locations/global");
  req.set_key_ring_id("taken");
  auto ring = client_->CreateKeyRing(ctx_, req);
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(core::Errorf("Create Key Ring %q: %w", "taken", ring.error())),
            status::kAlreadyExists);
  EXPECT_EQ(ring.error().Message(), "rpc error: code = ALREADY_EXISTS desc = KeyRing taken already exists.");

  auto key = client_->GetPublicKey(ctx_, v1::GetPublicKeyRequest());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(key.error()), status::kFailedPrecondition);
}

// A status-OK public-key answer must hold the key: one without it says
// nothing of the version and is an error, not a key that is ready.
TEST_F(KmsClientTest, APublicKeyAnswerWithoutTheKeyIsAnError) {
  struct Case {
    const char* name;
    std::string pem;
    std::string key_name;
    bool ok;
  } cases[] = {
      {"empty answer", "", "", false},
      {"a name but no key", "", "k/cryptoKeyVersions/1", false},
      {"a key", "-----BEGIN PUBLIC KEY-----\n", "k/cryptoKeyVersions/1", true},
  };
  for (const Case& c : cases) {
    v1::PublicKey answer;
    answer.set_pem(c.pem);
    answer.set_name(c.key_name);
    service_.public_key = answer;
    auto key = client_->GetPublicKey(ctx_, v1::GetPublicKeyRequest());
    EXPECT_EQ(key.ok(), c.ok) << c.name;
    if (!key.ok()) {
      EXPECT_EQ(key.error().Message(), "generic::internal: the GetPublicKey answer holds no key") << c.name;
      EXPECT_EQ(status::ApproximateCanonicalCode(key.error()), status::kInternal) << c.name;
    }
  }
}

TEST_F(KmsClientTest, ListingFollowsEveryPageWithFilterAndOrder) {
  v1::ListCryptoKeyVersionsRequest req;
  req.set_parent("k");
  req.set_filter("state=ENABLED");
  req.set_order_by("name desc");
  auto versions = client_->ListCryptoKeyVersions(ctx_, req);
  ASSERT_TRUE(versions.ok()) << versions.error().Message();
  std::vector<std::string> names;
  for (const auto& v : *versions) names.push_back(v.name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"k/cryptoKeyVersions/9", "k/cryptoKeyVersions/8", "k/cryptoKeyVersions/7"}));
  ASSERT_EQ(service_.list_requests.size(), 3u);
  for (const auto& sent : service_.list_requests) {
    EXPECT_EQ(sent.filter(), "state=ENABLED");
    EXPECT_EQ(sent.order_by(), "name desc");
    EXPECT_EQ(sent.page_size(), 0);
  }
}

TEST_F(KmsClientTest, AFailingPageFailsTheListing) {
  service_.fail_page = 1;
  v1::ListCryptoKeyVersionsRequest req;
  req.set_parent("k");
  auto versions = client_->ListCryptoKeyVersions(ctx_, req);
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(versions.error()), status::kUnavailable);
}

TEST_F(KmsClientTest, PolicyRoundTripAddsMembersOnce) {
  v1::Binding* existing = service_.stored.add_bindings();
  existing->set_role("roles/cloudkms.publicKeyViewer");
  existing->add_members("user:x@example.com");
  service_.stored.set_etag("e1");
  service_.stored.set_version(1);

  v1::GetIamPolicyRequest get;
  get.set_resource("projects/p/locations/l/keyRings/r/cryptoKeys/k");
  auto policy = client_->GetIamPolicy(ctx_, get);
  ASSERT_TRUE(policy.ok());
  for (const char* role : {"roles/cloudkms.publicKeyViewer", "roles/cloudkms.cryptoKeyDecrypter"}) {
    EXPECT_TRUE(AddMember(*policy, role, "serviceAccount:la@p.example"));
    EXPECT_FALSE(AddMember(*policy, role, "serviceAccount:la@p.example"));
  }
  v1::SetIamPolicyRequest set;
  set.set_resource(get.resource());
  *set.mutable_policy() = *policy;
  ASSERT_TRUE(client_->SetIamPolicy(ctx_, set).ok());

  ASSERT_EQ(service_.stored.bindings_size(), 2);
  EXPECT_EQ(service_.stored.etag(), "e1");
  EXPECT_EQ(service_.stored.bindings(0).members_size(), 2);
  EXPECT_EQ(service_.stored.bindings(1).role(), "roles/cloudkms.cryptoKeyDecrypter");
  EXPECT_EQ(service_.stored.bindings(1).members_size(), 1);
}

// A call carries the context's deadline; without one it has none.
// Every call carries a deadline: the client's own (DefaultRequestLimits) or
// the context's when that comes first. The wire carries the time left with
// few significant digits, rounded up: the server's deadline is the one sent,
// to within that rounding.
TEST_F(KmsClientTest, EveryCallCarriesTheEarlierOfItsOwnAndTheContextsDeadline) {
  v1::CreateKeyRingRequest req;
  req.set_parent("projects/p/locations/global");
  req.set_key_ring_id("r");
  const core::Time now = std::chrono::system_clock::now();
  const core::Time own = now + DefaultRequestLimits().deadline;
  ASSERT_TRUE(client_->CreateKeyRing(ctx_, req).ok());
  auto [late, cancel_late] = core::WithDeadline(ctx_, now + std::chrono::hours(1));
  ASSERT_TRUE(client_->CreateKeyRing(late, req).ok());
  cancel_late();
  const core::Time soon = now + std::chrono::seconds(5);
  auto [early, cancel_early] = core::WithDeadline(ctx_, soon);
  ASSERT_TRUE(client_->CreateKeyRing(early, req).ok());
  cancel_early();
  ASSERT_EQ(service_.deadlines.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_LT(service_.deadlines[i], own + std::chrono::seconds(10)) << i;
    EXPECT_GT(service_.deadlines[i], own - std::chrono::seconds(10)) << i;
  }
  EXPECT_LT(service_.deadlines[2], soon + std::chrono::seconds(2));
  EXPECT_GT(service_.deadlines[2], soon - std::chrono::seconds(2));
}

// A target without a host is refused before anything is dialled, and so is a
// target the process's dial check refuses.
TEST_F(KmsClientTest, NewRefusesAMalformedTargetAndARefusedDial) {
  for (const char* target : {":443", "[::1", ":"}) {
    ClientOptions options = Options();
    options.endpoint = target;
    auto client = Client::New(ctx_, options);
    ASSERT_FALSE(client.ok()) << target;
    EXPECT_EQ(status::ApproximateCanonicalCode(client.error()), status::kInvalidArgument) << target;
    EXPECT_EQ(client.error().Message(),
              core::Sprintf("generic::invalid_argument: malformed key management target %q", target));
  }
  std::string dialled;
  auto dial = testing::TestDialCheck().ScopedReplace([&](std::string_view network, std::string_view address) {
    dialled = core::Sprintf("%s %s", network, address);
    return core::New("not allowed");
  });
  auto refused = Client::New(ctx_, Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "dial tcp: not allowed");
  EXPECT_EQ(dialled, "tcp 127.0.0.1:" + std::to_string(port_));
}

// Adding a member leaves a conditional binding of the same role alone: the
// member gets an unconditional binding of its own.
TEST(AddMemberTest, SkipsConditionalBindings) {
  v1::Policy policy;
  v1::Binding* conditional = policy.add_bindings();
  conditional->set_role("roles/cloudkms.cryptoKeyDecrypter");
  conditional->add_members("user:x@example.com");
  conditional->mutable_condition()->set_expression("request.time < timestamp('2030-01-01T00:00:00Z')");
  AddMember(policy, "roles/cloudkms.cryptoKeyDecrypter", "user:x@example.com");
  AddMember(policy, "roles/cloudkms.cryptoKeyDecrypter", "serviceAccount:la@p.example");
  ASSERT_EQ(policy.bindings_size(), 2);
  EXPECT_EQ(policy.bindings(0).members_size(), 1);
  EXPECT_TRUE(policy.bindings(0).has_condition());
  EXPECT_EQ(policy.bindings(1).role(), "roles/cloudkms.cryptoKeyDecrypter");
  EXPECT_FALSE(policy.bindings(1).has_condition());
  EXPECT_EQ(std::vector<std::string>(policy.bindings(1).members().begin(), policy.bindings(1).members().end()),
            (std::vector<std::string>{"user:x@example.com", "serviceAccount:la@p.example"}));
}

// A member any unconditional binding of the role holds is not added again,
// and the policy is said unchanged; one held only under a condition joins the
// first unconditional binding.
TEST(AddMemberTest, LooksAtEveryUnconditionalBindingOfTheRole) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> bindings;  // role, then members; "?" first: conditional
    bool added;
    std::vector<std::string> first_members;  // of the role's first unconditional binding after
  };
  const Case cases[] = {
      {"held by the second binding", {{"r", "a"}, {"s", "m"}, {"r", "b", "m"}}, false, {"a"}},
      {"held only under a condition", {{"?", "r", "m"}, {"r", "b"}}, true, {"b", "m"}},
      {"not held", {{"r", "a"}}, true, {"a", "m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Policy policy;
    for (const auto& b : c.bindings) {
      v1::Binding* binding = policy.add_bindings();
      size_t at = 0;
      if (b[0] == "?") {
        binding->mutable_condition()->set_expression("true");
        at = 1;
      }
      binding->set_role(b[at]);
      for (size_t i = at + 1; i < b.size(); ++i) binding->add_members(b[i]);
    }
    EXPECT_EQ(AddMember(policy, "r", "m"), c.added);
    EXPECT_EQ(policy.bindings_size(), static_cast<int>(c.bindings.size()));
    for (const v1::Binding& b : policy.bindings()) {
      if (b.role() != "r" || b.has_condition()) continue;
      EXPECT_EQ(std::vector<std::string>(b.members().begin(), b.members().end()), c.first_members);
      break;
    }
  }
}

TEST_F(KmsClientTest, ClosedClientRefusesCalls) {
  EXPECT_FALSE(client_->Close());
  auto ring = client_->CreateKeyRing(ctx_, v1::CreateKeyRingRequest());
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(ring.error()), status::kUnavailable);
  EXPECT_TRUE(service_.authorizations.empty());
}

// ---------------------------------------------------------------------------
// TLS: a service reached through a unix socket is not a loopback host, so the
// channel verifies it. Its trust is the REST transport's: each setting is
// tried on both, against servers sending the same certificate chain (the
// server's certificate and the intermediate authority that signed it).

using core::ScopedEnv;

class KmsTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::SharedTestCertificates().ok()) << "the openssl tool could not make certificates";
    auto key = core::ReadFile(File("local.key"));
    auto chain = core::ReadFile(File("local-int-chain.pem"));
    ASSERT_TRUE(key.ok() && chain.ok());
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({*key, *chain});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + dir_.File("kms.sock"), grpc::SslServerCredentials(tls));
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    https_ = std::make_unique<testing::TestServer>(File("local-int-chain.pem"), File("local.key"));
  }
  ~KmsTlsTest() override {
    if (server_) server_->Shutdown();
  }

  static std::string File(const std::string& name) { return testing::SharedTestCertificates().File(name); }

  // A new client of the TLS service, made with the trust set now.
  core::Result<std::unique_ptr<Client>> NewClient() {
    ClientOptions options;
    options.endpoint = "unix:" + dir_.File("kms.sock");
    options.token_source = std::make_shared<FixedTokens>();
    return Client::New(ctx_, options);
  }
  // One call of `client`, or of a new client.
  core::Error Call(Client& client) {
    v1::CreateKeyRingRequest req;
    req.set_parent("projects/p/locations/global");
    req.set_key_ring_id("r");
    return client.CreateKeyRing(ctx_, req).error();
  }
  core::Error Call() {
    auto client = NewClient();
    return client.ok() ? Call(**client) : client.error();
  }
  // One HTTPS request of a new transport, carrying a bearer token.
  core::Error Send() {
    HttpTransport transport;
    return transport
        .Send(ctx_, {"GET", https_->base() + "/", {{"Authorization", "Bearer rest-token"}}, "", false, false})
        .error();
  }
  // Both transports with the trust set now: both verify the servers, or both
  // refuse them (UNAVAILABLE; the REST transport saying `refusal`). A server
  // gets the request, and so the token, only from a transport that verified
  // it.
  void ExpectBoth(bool trusted, const std::string& refusal = "") {
    const size_t rest_before = https_->requests().size(), kms_before = service_.authorizations.size();
    const core::Error rest = Send();
    const core::Error kms = Call();
    EXPECT_EQ(!rest, trusted) << "REST transport: " << (rest ? rest.Message() : "verified the server");
    EXPECT_EQ(!kms, trusted) << "key channel: " << (kms ? kms.Message() : "verified the server");
    if (rest) {
      EXPECT_NE(rest.Message().find(refusal), std::string::npos) << rest.Message();
    }
    if (kms) {
      EXPECT_EQ(status::ApproximateCanonicalCode(kms), status::kUnavailable) << kms.Message();
    }
    const std::vector<testing::RecordedRequest> requests = https_->requests();
    EXPECT_EQ(requests.size(), rest_before + (rest ? 0 : 1)) << "requests the HTTPS server got";
    if (!rest && requests.size() > rest_before) {
      EXPECT_EQ(requests.back().Header("Authorization"), "Bearer rest-token");
    }
    EXPECT_EQ(service_.authorizations.size(), kms_before + (kms ? 0 : 1)) << "calls the key service got";
    if (!kms && service_.authorizations.size() > kms_before) {
      EXPECT_EQ(service_.authorizations.back(), "Bearer kms-token");
    }
  }
  // A new certificate directory (under the test's own directory) holding each
  // of `files` (name, PEM text).
  std::string Directory(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = dir_.File(core::Sprintf("certificates-%d", directories_++));
    std::filesystem::create_directory(dir);
    for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
    return dir;
  }

  ScopedEnv no_file_{"SSL_CERT_FILE", nullptr};
  ScopedEnv no_bundle_{"CURL_CA_BUNDLE", nullptr};
  ScopedEnv no_dir_{"SSL_CERT_DIR", nullptr};
  ScopedEnv no_proxy_{"https_proxy", nullptr};
  ScopedEnv no_upper_proxy_{"HTTPS_PROXY", nullptr};
  core::Context ctx_ = core::Context::Background();
  core::TempDir dir_{"kms-tls"};
  FakeKms service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<testing::TestServer> https_;
  int directories_ = 0;
};

// Each variable that names trust counts as it does for the REST transport:
// SSL_CERT_FILE, else CURL_CA_BUNDLE, and beside either SSL_CERT_DIR (a list
// of directories), the certificates of both kept. A directory gives only the
// certificates stored under their subject's hash.
TEST_F(KmsTlsTest, TrustsWhatTheRestTransportTrusts) {
  const std::string ca = File("ca.pem"), other = File("other-ca.pem"), dir = File("cadir");
  const std::string missing = dir_.File("missing");
  const std::string ca_text = *core::ReadFile(ca), other_text = *core::ReadFile(other);
  const std::string other_hash = testing::SubjectHash(other);
  const std::string other_dir = Directory({{other_hash + ".0", other_text}});
  const std::string ca_hash = testing::SubjectHash(ca);
  std::string ca_hash_in_capitals = ca_hash;
  for (char& c : ca_hash_in_capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(ca_hash_in_capitals, ca_hash) << "the test authority's hash has no letter";
  const std::string bundle = dir_.File("bundle.pem");
  std::ofstream(bundle) << other_text << ca_text;
  const std::string same_name_text = *core::ReadFile(File("same-name-ca.pem"));
  const std::string same_name_bundle = dir_.File("same-name-bundle.pem");
  std::ofstream(same_name_bundle) << same_name_text << ca_text;
  struct Case {
    const char* name;
    std::string file, bundle, dir;
    bool trusted;
    // How the REST transport refuses the servers.
    std::string refusal = "unable to get local issuer certificate";
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", ca, "", "", true},
      {"CURL_CA_BUNDLE", "", ca, "", true},
      {"SSL_CERT_DIR", "", "", dir, true},
      {"SSL_CERT_DIR, a list", "", "", missing + ":" + dir, true},
      {"SSL_CERT_DIR beside a file of another authority", other, "", dir, true},
      {"SSL_CERT_DIR beside a bundle of another authority", "", other, dir, true},
      {"SSL_CERT_FILE beside a directory of another authority", ca, "", other_dir, true},
      {"CURL_CA_BUNDLE beside a directory of another authority", "", ca, other_dir, true},
      {"SSL_CERT_FILE before CURL_CA_BUNDLE", other, ca, "", false},
      {"another authority", other, "", "", false},
      {"SSL_CERT_DIR, the authority under another subject's hash", "", "",
       Directory({{other_hash + ".0", other_text}, {other_hash + ".1", ca_text}}), false},
      {"SSL_CERT_DIR, the authority under a plain name", "", "",
       Directory({{other_hash + ".0", other_text}, {"ca.pem", ca_text}}), false},
      // A bundle is read whole, a distribution's as a proxy's.
      {"SSL_CERT_FILE, a bundle with the authority after another", bundle, "", "", true},
      // Empty entries, as "$SSL_CERT_DIR:more" leaves when it was unset, are
      // skipped.
      {"SSL_CERT_DIR, a list with empty entries", "", "", ":" + missing + "::" + dir + ":", true},
      // The lookup asks for names in lower-case hex digits only.
      {"SSL_CERT_DIR, the authority under its hash in capitals", "", "",
       Directory({{other_hash + ".0", other_text}, {ca_hash_in_capitals + ".0", ca_text}}), false},
      // The numbered names end at the first that gives no certificate.
      {"SSL_CERT_DIR, the authority after a name of no certificate under its hash", "", "",
       Directory({{other_hash + ".0", other_text},
                  {ca_hash + ".0", "no certificate here\n"},
                  {ca_hash + ".1", ca_text}}),
       false, "no start line"},  // (what the lookup's read of it left, libcurl reports)
      // Two authorities of one name (one renewed with a new key): each counts.
      {"SSL_CERT_FILE, the authority after another of its name", same_name_bundle, "", "", true},
      {"SSL_CERT_DIR, the authority after another of its name", "", "",
       Directory({{ca_hash + ".0", same_name_text}, {ca_hash + ".1", ca_text}}), true},
      // A file of revocation lists only is a file the setting may name.
      {"SSL_CERT_FILE of a revocation list only, beside SSL_CERT_DIR", File("ca-crl.pem"), "", dir, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
    ScopedEnv file("SSL_CERT_FILE", set(c.file)), bundle("CURL_CA_BUNDLE", set(c.bundle)),
        directory("SSL_CERT_DIR", set(c.dir));
    ExpectBoth(c.trusted, c.refusal);
  }
  EXPECT_EQ(service_.authorizations.size(), 13u);
}

// A subject's certificates come from one place, as OpenSSL's store looks
// them up for the REST transport: the file's are there from the start, and a
// subject the store lacks is looked up in the directories in order, up to the
// first whose names under its hash give it. So an authority of the right name
// (as the store compares names: letter case aside) with another key, or an
// expired or not-yet-valid copy of the right one, hides the right one in a
// later place, and the right one first hides them. The lookup reads the
// names under one hash up to the first that gives no certificate, keeping
// what a file gave before a malformed block; and it loads every certificate
// a file holds, so one filed under another subject's hash (here the
// intermediate's, which the servers' chain makes the store look up first)
// stands in for its subject's own once loaded.
TEST_F(KmsTlsTest, EachSubjectComesFromTheFirstPlaceThatGivesIt) {
  using Files = std::vector<std::pair<std::string, std::string>>;  // (name, PEM text)
  const auto text = [](const std::string& certificate) { return *core::ReadFile(File(certificate)); };
  // `certificate` filed under the hash of the subject of `subject_of`, as
  // its `n`th name.
  const auto filed = [&](const std::string& subject_of, const std::string& certificate, int n = 0) {
    return std::make_pair(core::Sprintf("%s.%d", testing::SubjectHash(File(subject_of)), n), text(certificate));
  };
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  const std::string no_issuer = "unable to get local issuer certificate", expired = "certificate has expired",
                    not_yet_valid = "certificate is not yet valid";
  struct Case {
    const char* name;
    std::string file;  // SSL_CERT_FILE: a certificate of the set, or none
    std::vector<Files> dirs;
    bool trusted;
    std::string refusal = "";
  };
  const Case cases[] = {
      {"another key's authority in the file, the right one in a directory", "same-name-ca.pem",
       {{filed("ca.pem", "ca.pem")}}, false, no_issuer},
      {"the right authority in the file, another key's in a directory", "ca.pem",
       {{filed("ca.pem", "same-name-ca.pem")}}, true},
      {"another key's authority in the file, its name in capitals", "capitals-ca.pem", {{filed("ca.pem", "ca.pem")}},
       false, no_issuer},
      {"an expired copy in the file, a valid one in a directory", "ca-expired.pem", {{filed("ca.pem", "ca.pem")}},
       false, expired},
      {"a valid copy in the file, an expired one in a directory", "ca.pem", {{filed("ca.pem", "ca-expired.pem")}},
       true},
      {"a copy not yet valid in the file, a valid one in a directory", "ca-not-yet-valid.pem",
       {{filed("ca.pem", "ca.pem")}}, false, not_yet_valid},
      {"a valid copy in the file, one not yet valid in a directory", "ca.pem",
       {{filed("ca.pem", "ca-not-yet-valid.pem")}}, true},
      {"another key's authority in the first directory, the right one in the second", "",
       {{filed("ca.pem", "same-name-ca.pem")}, {filed("ca.pem", "ca.pem")}}, false, no_issuer},
      {"the right authority in the first directory, another key's in the second", "",
       {{filed("ca.pem", "ca.pem")}, {filed("ca.pem", "same-name-ca.pem")}}, true},
      {"an expired copy in the first directory, a valid one in the second", "",
       {{filed("ca.pem", "ca-expired.pem")}, {filed("ca.pem", "ca.pem")}}, false, expired},
      {"a valid copy in the first directory, an expired one in the second", "",
       {{filed("ca.pem", "ca.pem")}, {filed("ca.pem", "ca-expired.pem")}}, true},
      {"a copy not yet valid in the first directory, a valid one in the second", "",
       {{filed("ca.pem", "ca-not-yet-valid.pem")}, {filed("ca.pem", "ca.pem")}}, false, not_yet_valid},
      {"a valid copy in the first directory, one not yet valid in the second", "",
       {{filed("ca.pem", "ca.pem")}, {filed("ca.pem", "ca-not-yet-valid.pem")}}, true},
      {"a revocation list alone under the authority's hash, then the authority", "",
       {{filed("ca.pem", "ca-crl.pem"), filed("ca.pem", "ca.pem", 1)}}, false, "no start line"},
      {"the authority, then a malformed block, under its hash", "",
       {{{filed("ca.pem", "ca.pem").first, text("ca.pem") + malformed}}}, true},
      {"another key's authority under the intermediate's hash, the right one under its own", "",
       {{filed("int.pem", "same-name-ca.pem"), filed("ca.pem", "ca.pem")}}, false, no_issuer},
      {"another key's authority under the intermediate's hash in the first directory, the right one in the second",
       "", {{filed("int.pem", "same-name-ca.pem")}, {filed("ca.pem", "ca.pem")}}, false, no_issuer},
      {"the right authority in the first directory, another key's under the intermediate's hash in the second", "",
       {{filed("ca.pem", "ca.pem")}, {filed("int.pem", "same-name-ca.pem")}}, false, no_issuer},
      {"the right authority under the intermediate's hash too", "",
       {{filed("int.pem", "ca.pem"), filed("ca.pem", "ca.pem")}}, true},
      {"the right authority in the file, another key's under the intermediate's hash", "ca.pem",
       {{filed("int.pem", "same-name-ca.pem")}}, true},
      {"the right authority rejecting serverAuth under the intermediate's hash, plain under its own", "",
       {{{filed("int.pem", "ca.pem").first, testing::TrustedCertificateBlock(File("ca.pem"), {}, {NID_server_auth})},
         filed("ca.pem", "ca.pem")}},
       false, "certificate rejected"},
      // The lookup of the intermediate's name goes on to the second
      // directory, loading the right authority there too...
      {"another key's authority under the intermediate's hash, the right one there in the second directory", "",
       {{filed("int.pem", "same-name-ca.pem"), filed("ca.pem", "ca.pem")}, {filed("int.pem", "ca.pem")}}, true},
      // ... unless the first directory gives that name (here with another
      // key: the servers' intermediate is still needed).
      {"the same beside another key's intermediate in the first directory", "",
       {{filed("int.pem", "same-name-int.pem"), filed("int.pem", "same-name-ca.pem", 1), filed("ca.pem", "ca.pem")},
        {filed("int.pem", "ca.pem")}},
       false, no_issuer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dirs;
    for (const Files& files : c.dirs) dirs += (dirs.empty() ? "" : ":") + Directory(files);
    ScopedEnv file("SSL_CERT_FILE", c.file.empty() ? nullptr : File(c.file).c_str()),
        directory("SSL_CERT_DIR", dirs.c_str());
    ExpectBoth(c.trusted, c.refusal);
  }
}

// With no trust variable set, a customer's usual run, both use the CA file
// and directory libcurl was built with: the channel opens with them and, as
// the transport does, refuses the test authority, which is not among them.
TEST_F(KmsTlsTest, WithNothingSetBothUseLibcurlsOwnAuthorities) {
  core::Result<const CurlLibrary*> curl = LoadCurlLibrary();
  ASSERT_TRUE(curl.ok()) << curl.error().Message();
  CURL* easy = (*curl)->easy_init();
  ASSERT_NE(easy, nullptr);
  char* file = nullptr;
  char* dir = nullptr;
  (*curl)->easy_getinfo(easy, CURLINFO_CAINFO, &file);
  (*curl)->easy_getinfo(easy, CURLINFO_CAPATH, &dir);
  const TrustLocations built_in{file != nullptr ? file : "", dir != nullptr ? dir : ""};
  (*curl)->easy_cleanup(easy);
  ASSERT_FALSE(built_in.file.empty() && built_in.dir.empty()) << "libcurl names no CA file or directory";

  core::Result<TrustLocations> trust = TlsTrust();
  ASSERT_TRUE(trust.ok()) << trust.error().Message();
  EXPECT_EQ(trust->file, built_in.file);
  EXPECT_EQ(trust->dir, built_in.dir);
  auto client = NewClient();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const core::Error kms = Call(**client);
  ASSERT_TRUE(kms) << "the key channel verified the server";
  EXPECT_EQ(status::ApproximateCanonicalCode(kms), status::kUnavailable) << kms.Message();
  const core::Error rest = Send();
  ASSERT_TRUE(rest) << "the REST transport verified the server";
  EXPECT_NE(rest.Message().find("unable to get local issuer certificate"), std::string::npos) << rest.Message();
  EXPECT_TRUE(service_.authorizations.empty());
}

// A trusted-certificate block's trust settings count as OpenSSL's own lookup
// counts them for a TLS server, in a file as in a directory: an authority
// whose settings reject serverAuth (as a distribution's bundle marks one it
// distrusts), or name only other purposes, verifies no server; one whose
// settings trust serverAuth, or reject only other purposes, does, as a plain
// certificate does. Of two copies of one certificate the first counts, and a
// distrusted intermediate is refused even when the servers send it and its
// root is trusted.
TEST_F(KmsTlsTest, TrustSettingsCountAsOnTheRestTransport) {
  const int server = NID_server_auth, client = NID_client_auth, email = NID_email_protect;
  const int any = NID_anyExtendedKeyUsage;
  // One certificate of the test set as the setting holds it: plain, or as a
  // trusted-certificate block with these purposes trusted and rejected.
  struct Form {
    std::string file;
    bool block = false;
    std::vector<int> trusted = {}, rejected = {};
  };
  struct Case {
    const char* name;
    std::vector<Form> forms;
    bool trusted;
    bool in_a_directory_too;
  };
  const Case cases[] = {
      {"a plain certificate", {{"ca.pem"}}, true, true},
      {"serverAuth trusted", {{"ca.pem", true, {server}}}, true, true},
      {"serverAuth rejected", {{"ca.pem", true, {}, {server}}}, false, true},
      {"only other purposes trusted", {{"ca.pem", true, {client, email}}}, false, true},
      {"a rejecting copy before a plain one", {{"ca.pem", true, {}, {server}}, {"ca.pem"}}, false, true},
      {"an intermediate rejecting serverAuth under a plain root",
       {{"int.pem", true, {}, {server}}, {"ca.pem"}}, false, true},
      {"no trust settings", {{"ca.pem", true}}, true, false},
      {"any purpose trusted", {{"ca.pem", true, {any}}}, true, false},
      {"only another purpose rejected", {{"ca.pem", true, {}, {client}}}, true, false},
      {"any purpose rejected", {{"ca.pem", true, {}, {any}}}, false, false},
      {"serverAuth both trusted and rejected", {{"ca.pem", true, {server}, {server}}}, false, false},
      {"a plain copy before a rejecting one", {{"ca.pem"}, {"ca.pem", true, {}, {server}}}, true, false},
      {"an intermediate trusting serverAuth alone", {{"int.pem", true, {server}}}, true, false},
  };
  int verified = 0;
  for (const Case& c : cases) {
    for (const bool in_a_directory : {false, true}) {
      if (in_a_directory && !c.in_a_directory_too) continue;
      SCOPED_TRACE(core::Sprintf("%s, in a %s", c.name, in_a_directory ? "directory" : "file"));
      // A file of the blocks in order, or a directory of each under its
      // subject's hash (".0", ".1", ... in order).
      std::string text;
      std::vector<std::pair<std::string, std::string>> files;
      std::map<std::string, int> next;
      for (const Form& form : c.forms) {
        const std::string path = File(form.file);
        const std::string block =
            form.block ? testing::TrustedCertificateBlock(path, form.trusted, form.rejected) : *core::ReadFile(path);
        ASSERT_FALSE(block.empty());
        text += block;
        const std::string hash = testing::SubjectHash(path);
        files.emplace_back(core::Sprintf("%s.%d", hash, next[hash]++), block);
      }
      std::string place;
      if (in_a_directory) {
        place = Directory(files);
      } else {
        place = dir_.File(core::Sprintf("trust-%d.pem", directories_++));
        std::ofstream(place) << text;
      }
      ScopedEnv variable(in_a_directory ? "SSL_CERT_DIR" : "SSL_CERT_FILE", place.c_str());
      ExpectBoth(c.trusted, "certificate rejected");
      verified += c.trusted;
    }
  }
  EXPECT_EQ(service_.authorizations.size(), static_cast<size_t>(verified));
}

// A trust setting that cannot be read fails the channel before any call, in
// the transport's words, even beside a directory that would verify the
// servers; one that gives no certificate at all fails it too.
TEST_F(KmsTlsTest, AnUnreadableTrustSettingFailsTheChannel) {
  const std::string empty_dir = dir_.File("empty");
  ASSERT_TRUE(std::filesystem::create_directory(empty_dir));
  const std::string no_certificate = dir_.File("none.pem");
  std::ofstream(no_certificate) << "no certificate here\n";
  const std::string missing = dir_.File("missing.pem");
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string dir;  // SSL_CERT_DIR beside it
    std::string reason;
    bool the_transport_says_it_too;
  };
  const Case cases[] = {
      {"a missing file", "SSL_CERT_FILE", missing, "", "error setting certificate file: " + missing, true},
      {"a file with no certificate", "CURL_CA_BUNDLE", no_certificate, "",
       "error setting certificate file: " + no_certificate, true},
      {"an empty directory", "SSL_CERT_DIR", empty_dir, "",
       core::Sprintf("no certificate in the file \"\" or the directories %q", empty_dir), false},
      {"a missing file beside a good directory", "SSL_CERT_FILE", missing, File("cadir"),
       "error setting certificate file: " + missing, true},
      {"a file with no certificate beside a good directory", "SSL_CERT_FILE", no_certificate, File("cadir"),
       "error setting certificate file: " + no_certificate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust(c.variable, c.value.c_str());
    std::optional<ScopedEnv> directory;
    if (!c.dir.empty()) directory.emplace("SSL_CERT_DIR", c.dir.c_str());
    auto client = NewClient();
    EXPECT_FALSE(client.ok()) << "the channel opened";
    if (client.ok()) continue;
    EXPECT_EQ(status::ApproximateCanonicalCode(client.error()), status::kUnavailable);
    const std::string words = "could not load the trusted certificates: " + c.reason;
    EXPECT_NE(client.error().Message().find(words), std::string::npos) << client.error().Message();
    const core::Error rest = Send();
    EXPECT_TRUE(rest) << "the transport verified the server";
    if (rest && c.the_transport_says_it_too) {
      EXPECT_NE(rest.Message().find(words), std::string::npos) << rest.Message();
    }
  }
  EXPECT_TRUE(service_.authorizations.empty());
}

}  // namespace
}  // namespace cloud::kms
