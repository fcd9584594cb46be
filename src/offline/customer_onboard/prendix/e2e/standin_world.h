// A cloud stand-in hosted in the test process for tests of the setup command:
// a seeded customer project with a service-account key for the token exchange,
// the run's clients pointed at it, fault rules, and the requests of one test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "offline/customer_onboard/prendix/perm/client.h"
#include "testing/cloud_standin/standin.h"

namespace e2e {

inline constexpr char kProject[] = "cust-proj";
inline constexpr int64_t kProjectNumber = 4242;
inline constexpr char kDomain[] = "iam.velmorserviceaccount.com";
inline constexpr char kDeployer[] = "deployer@cust-proj.iam.velmorserviceaccount.com";
inline constexpr char kExistingBucket[] = "landing-bucket";
inline constexpr char kTenantAgent[] = "agent@tenant-proj.iam.velmorserviceaccount.com";
// The storage-transfer service agent the stand-in makes for kProject.
inline constexpr char kServiceAgent[] = "project-4242@storage-transfer-service.iam.velmorserviceaccount.com";
// The key the runs' orders name, and its third version.
inline constexpr char kKey[] = "projects/cust-proj/locations/global/keyRings/ring1/cryptoKeys/key1";
inline constexpr char kVersion[] = "projects/cust-proj/locations/global/keyRings/ring1/cryptoKeys/key1/cryptoKeyVersions/3";

class StandinWorld {
 public:
  // The process's stand-in, started on first use and reset to the seed state.
  static StandinWorld& Get();

  // Back to the seed state (edited by `adjust` when given), no faults, new
  // keys enabled at once; later Requests() start here.
  void Reset(const std::function<void(standin::State&)>& adjust = nullptr);
  // Later Requests() start here; the state stays.
  void MarkRequests();
  // Replaces the fault rules (a JSON list, as in a fault file).
  void SetFaults(const nlohmann::json& rules);
  // Public-key reads a new key's first version answers FAILED_PRECONDITION.
  void SetKeyEnablePolls(int polls);
  // Runs `read` on the state with its lock held.
  void Inspect(const std::function<void(const standin::State&)>& read);

  // The requests answered since the last Reset, token exchanges left out
  // unless asked for.
  std::vector<nlohmann::json> Requests(bool with_tokens = false) const;
  // Each of Requests() as "service method path" (key management: the RPC name
  // and the resource name).
  std::vector<std::string> RequestLines() const;

  // Variables that point a prendix process at the stand-in (endpoints,
  // credentials file, service-account domain) and cut its retry loops' waits
  // to a millisecond.
  std::vector<std::string> Environment() const;
  // The run's clients, pointed here, with tokens issued by the stand-in.
  perm::Client Clients(const core::Context& ctx);

 private:
  StandinWorld();
  std::string Url(const std::string& service, const std::string& path) const;

  std::string dir_;
  std::string log_path_;
  std::string credentials_path_;
  long log_mark_ = 0;
  std::unique_ptr<standin::Standin> standin_;
};

// "serviceAccount:" + address.
std::string Member(const std::string& email);

// Adds to `s` the ring and in it an asymmetric decryption key (RSA OAEP 4096,
// software) with the versions given by ID, each enabled or disabled; the
// key's next version comes after the highest numbered one.
void SeedDecryptKey(standin::State& s, const std::string& ring, const std::string& key,
                    const std::vector<std::pair<std::string, bool>>& versions);

}  // namespace e2e
