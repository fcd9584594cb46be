// The stand-in world of the setup command's tests: seed state, key pair,
// clients and the per-test request log.
#include "offline/customer_onboard/prendix/e2e/standin_world.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud/endpoints.h"
#include "cloud/token.h"
#include "core/clock.h"

namespace e2e {
namespace {

constexpr int kKeyBits = 2048;
constexpr char kKeyId[] = "deployer-key";

struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

std::string Pem(EVP_PKEY* key, bool private_part) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (private_part) {
    // The null cipher leaves the PEM unencrypted, so it can be read from the credentials file
    // without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key);
  }
  // BIO_get_mem_data points into the BIO's own buffer, which has no closing NUL and goes when bio
  // is freed. The string is therefore built from the size, and before the return.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

const KeyPair& DeployerKey() {
  // Made once per process: the constructor writes the private half a single time, while each
  // Reset() seeds the public half again. A new pair per call would leave the file and the account
  // mismatched.
  static const KeyPair pair = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(kKeyBits), &EVP_PKEY_free);
    return KeyPair{Pem(key.get(), true), Pem(key.get(), false)};
  }();
  return pair;
}

standin::State SeedState() {
  // nlohmann::json turns a braced list of pairs that each begin with a string into an object, and
  // other lists into arrays. The extra brace level around the one project, bucket or account is
  // what makes it a list of one.
  const nlohmann::json seed = {
      {"service_account_domain", kDomain},
      {"projects",
       {{{"id", kProject},
         {"number", kProjectNumber},
         {"policy", {{"bindings", {{{"role", "roles/owner"}, {"members", {Member(kDeployer)}}}}}}}}}},
      {"buckets", {{{"name", kExistingBucket}, {"project", kProject}, {"location", "US"}}}},
      {"service_accounts", {{{"email", kDeployer}, {"project", kProject}}}},
      {"account_keys", {{{"key_id", kKeyId}, {"email", kDeployer}, {"public_key_pem", DeployerKey().public_pem}}}}};
  auto state = standin::ParseState(seed.dump());
  if (!state.ok()) std::abort();
  return std::move(*state);
}

// Issues a fresh stand-in token on every fetch, so tests that move a fake
// clock by hours never see one expire.
class StandinTokens : public cloud::TokenSource {
 public:
  // Keeps a reference, so the backend must outlive each client that holds this source.
  explicit StandinTokens(standin::Backend& backend) : backend_(backend) {}
  core::Result<cloud::Token> Fetch(const core::Context&) override {
    const core::Time now = core::Now();
    // Issue time and expiry come from the same clock reading, so the lifetime the client sees
    // matches the one counted from the issue.
    return cloud::Token{cloud::AccessToken(backend_.tokens.Issue(Member(kDeployer), now)),
                        now + std::chrono::seconds(standin::kAccessTokenSeconds)};
  }

 private:
  standin::Backend& backend_;
};

template <typename T>
std::shared_ptr<T> Opened(core::Result<T> opened) {
  if (!opened.ok()) std::abort();
  return std::make_shared<T>(std::move(*opened));
}

}  // namespace

std::string Member(const std::string& email) { return "serviceAccount:" + email; }

// `key` is the full resource name, since version names are built by appending to it. No lock is
// taken here: call it from Reset's `adjust`, where the state is still private to the caller.
void SeedDecryptKey(standin::State& s, const std::string& ring, const std::string& key,
                    const std::vector<std::pair<std::string, bool>>& versions) {
  namespace kms = velmor::cloud::kms::v1;
  s.key_rings.insert(ring);
  standin::CryptoKey k;
  k.name = key;
  k.purpose = kms::CryptoKey::ASYMMETRIC_DECRYPT;
  k.algorithm = kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256;
  k.protection_level = kms::SOFTWARE;
  for (const auto& [id, enabled] : versions) {
    standin::KeyVersion v;
    v.name = key + "/cryptoKeyVersions/" + id;
    v.state = enabled ? kms::CryptoKeyVersion::ENABLED : kms::CryptoKeyVersion::DISABLED;
    s.versions[v.name] = v;
    // IDs that are not plain numbers are stored but do not move next_version. At most nine digits
    // pass, so stoi and the + 1 stay within int. Versions "1" and "3" give next_version 4.
    if (!id.empty() && id.size() < 10 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      k.next_version = std::max(k.next_version, std::stoi(id) + 1);
    }
  }
  // Stored after the loop, because k is copied and next_version is final only now. A key of the
  // same name is replaced.
  s.keys[key] = k;
}

StandinWorld& StandinWorld::Get() {
  // Never destroyed (the stand-in's threads outlive static destruction); its
  // directory goes when the test process exits.
  static StandinWorld* world = [] {
    auto* w = new StandinWorld();
    // The handler runs on a normal exit, not after std::abort. The error code overload keeps a
    // failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Get().dir_, ignored);
    });
    return w;
  }();
  return *world;
}

StandinWorld::StandinWorld() {
  std::string pattern = (std::filesystem::temp_directory_path() / "prendix-world-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real directory name
  // afterwards.
  if (!mkdtemp(pattern.data())) std::abort();
  dir_ = pattern;
  log_path_ = dir_ + "/requests.jsonl";
  credentials_path_ = dir_ + "/credentials.json";
  const nlohmann::json credentials = {{"type", "service_account"},
                                      {"project_id", kProject},
                                      {"client_email", kDeployer},
                                      {"private_key_id", kKeyId},
                                      {"private_key", DeployerKey().private_pem}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // anything reads it.
  std::ofstream(credentials_path_) << credentials.dump();
  chmod(credentials_path_.c_str(), 0600);

  standin::StandinConfig config;
  config.request_log = log_path_;
  auto started = standin::Standin::Start(SeedState(), config);
  if (!started.ok()) std::abort();
  standin_ = std::move(*started);
  // Must follow the assignment of standin_, through which Reset() reaches the backend.
  Reset();
}

void StandinWorld::Reset(const std::function<void(standin::State&)>& adjust) {
  standin::State state = SeedState();
  if (adjust) adjust(state);
  standin::Backend& backend = standin_->backend();
  {
    std::lock_guard lock(backend.mu);
    backend.state = std::move(state);
    backend.options.key_enable_polls = 0;
  }
  SetFaults(nlohmann::json::array());
  // Last, so that requests logged up to this point are left out of Requests().
  MarkRequests();
}

void StandinWorld::MarkRequests() {
  std::error_code missing;
  const auto size = std::filesystem::file_size(log_path_, missing);
  // The mark is a byte offset: with 500 bytes logged, Requests() starts reading at 500. A log not
  // yet created counts as 0.
  log_mark_ = missing ? 0 : static_cast<long>(size);
}

void StandinWorld::SetFaults(const nlohmann::json& rules) {
  if (standin_->backend().faults.Parse(rules.dump())) std::abort();
}

void StandinWorld::SetKeyEnablePolls(int polls) {
  std::lock_guard lock(standin_->backend().mu);
  standin_->backend().options.key_enable_polls = polls;
}

void StandinWorld::Inspect(const std::function<void(const standin::State&)>& read) {
  std::lock_guard lock(standin_->backend().mu);
  // `read` runs under the lock, so it should not call Reset, SetKeyEnablePolls or Inspect, which
  // lock the same mutex.
  read(standin_->backend().state);
}

std::vector<nlohmann::json> StandinWorld::Requests(bool with_tokens) const {
  std::vector<nlohmann::json> requests;
  std::ifstream in(log_path_);
  in.seekg(log_mark_);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json request = nlohmann::json::parse(line);
    if (with_tokens || request.value("service", "") != "oauth") requests.push_back(std::move(request));
  }
  return requests;
}

std::vector<std::string> StandinWorld::RequestLines() const {
  std::vector<std::string> lines;
  for (const nlohmann::json& r : Requests()) {
    lines.push_back(r.value("service", "") + " " + r.value("method", "") + " " + r.value("path", ""));
  }
  return lines;
}

std::string StandinWorld::Url(const std::string& service, const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(standin_->ports().at(service)) + path;
}

std::vector<std::string> StandinWorld::Environment() const {
  return {"PRENDIX_SERVICEUSAGE_ENDPOINT=" + Url("serviceusage", "/v1"),
          "PRENDIX_STORAGE_ENDPOINT=" + Url("storage", "/storage/v1"),
          "PRENDIX_IAM_ENDPOINT=" + Url("iam", "/v1"),
          "PRENDIX_RESOURCEMANAGER_ENDPOINT=" + Url("resourcemanager", "/v1"),
          "PRENDIX_STORAGETRANSFER_ENDPOINT=" + Url("storagetransfer", "/v1"),
          "PRENDIX_APPLIANCE_ENDPOINT=" + Url("appliance", "/v1alpha1"),
          "PRENDIX_KMS_ENDPOINT=127.0.0.1:" + std::to_string(standin_->ports().at("kms")),
          "PRENDIX_TOKEN_ENDPOINT=" + Url("oauth", "/token"),
          std::string("VELMOR_SERVICE_ACCOUNT_DOMAIN=") + kDomain,
          "VELMOR_APPLICATION_CREDENTIALS=" + credentials_path_,
          // Retry loops keep their attempts but not their waits of seconds.
          "PRENDIX_RETRY_WAIT_LIMIT=1ms"};
}

perm::Client StandinWorld::Clients(const core::Context& ctx) {
  auto options = [&](const std::string& service, const std::string& path) {
    cloud::ClientOptions o;
    o.endpoint = Url(service, path);
    o.token_source = std::make_shared<StandinTokens>(standin_->backend());
    return o;
  };
  perm::Client client;
  client.VCS = Opened(cloud::storage::Client::New(options("storage", "/storage/v1")));
  // Only the token source is kept from these options; the next line replaces the URL with a bare
  // host and port.
  cloud::ClientOptions kms = options("kms", "");
  kms.endpoint = "127.0.0.1:" + std::to_string(standin_->ports().at("kms"));
  auto key_management = cloud::kms::Client::New(ctx, kms);
  if (!key_management.ok()) std::abort();
  client.KMS = std::move(*key_management);
  client.IS = Opened(cloud::iam::Service::New(options("iam", "/v1")));
  client.CS = Opened(cloud::resourcemanager::Service::New(options("resourcemanager", "/v1")));
  client.SS = Opened(cloud::serviceusage::Service::New(options("serviceusage", "/v1")));
  client.STS = Opened(cloud::storagetransfer::Service::New(options("storagetransfer", "/v1")));
  return client;
}

}  // namespace e2e
