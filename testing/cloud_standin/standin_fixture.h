// Test fixture of the stand-in's tests: a running stand-in on loopback with a
// seeded state, a service-account key to sign grants with, REST and gRPC
// clients, and the request log's lines.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "standin.h"
#include "velmor/cloud/kms.grpc.pb.h"

namespace standin::testing {

inline constexpr const char* kProject = "demo-proj";
inline constexpr const char* kOtherProject = "other-proj";
inline constexpr const char* kDeployer = "deployer@demo-proj.iam.velmorserviceaccount.com";
inline constexpr const char* kOutsider = "outsider@other-proj.iam.velmorserviceaccount.com";
inline constexpr const char* kDeployerKeyId = "key-1";
inline constexpr const char* kOutsiderKeyId = "key-2";

// An RSA key pair made once per test program (PEM texts).
struct TestKey {
  std::string private_pem;
  std::string public_pem;
};
const TestKey& SigningKey();

// A signed JWT grant with the given claims, signed by `key` with "kid" `kid`.
std::string SignJwt(const nlohmann::json& claims, const std::string& kid, const std::string& private_pem);
// Claims of a valid grant for `issuer` at `audience`.
nlohmann::json GrantClaims(const std::string& issuer, const std::string& audience);

// The seeded state: two projects (the deployer owns demo-proj, the outsider
// owns other-proj), a bucket, a key ring with keys, accounts, an order.
std::string SeedStateJson();

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Starts the stand-in; tests that need other options call it themselves.
  void StartStandin(StandinConfig config);

  int Port(const std::string& service) const { return standin_->ports().at(service); }
  std::string TokenUrl() const;
  std::unique_ptr<httplib::Client> Client(const std::string& service) const;
  // An access token for `email` through the JWT grant.
  std::string TokenFor(const std::string& email, const std::string& kid);
  httplib::Headers AuthHeaders(const std::string& token) const;
  // Sends a JSON request as the deployer (or with `token` when given).
  httplib::Result Send(const std::string& service, const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr, const std::string& token = "",
                       httplib::Headers extra = {});
  std::unique_ptr<velmor::cloud::kms::v1::KeyManagementService::Stub> KmsStub() const;
  // Client context carrying the deployer's token (or `token`).
  std::unique_ptr<grpc::ClientContext> KmsContext(const std::string& token = "");
  std::vector<nlohmann::json> LogLines() const;

  std::optional<core::TempDir> temp_;
  std::string dir_;
  std::string log_path_;
  std::unique_ptr<Standin> standin_;
  std::string deployer_token_;
};

}  // namespace standin::testing
