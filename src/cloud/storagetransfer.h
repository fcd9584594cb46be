// Storage-transfer REST client: the project's transfer service agent.
#pragma once

#include "cloud/rest_client.h"

namespace cloud::storagetransfer {

// The header that names the project billed for a request.
inline constexpr std::string_view kUserProjectHeader = "X-Qorv-User-Project";

struct ServiceAgent {
  std::string account_email;
  std::string subject_id;
};

// The agent of an answer; a field of another type than text is an error.
core::Result<ServiceAgent> ReadServiceAgent(const Json& answer);

class Service {
 public:
  // Built with the cloud-platform scope unless the options name scopes.
  static core::Result<Service> New(ClientOptions options = {});

  // GET velmorServiceAccounts/{project} with the header
  // "X-Qorv-User-Project: {project}"; the service creates the agent on first
  // request.
  core::Result<ServiceAgent> GetServiceAgent(const core::Context& ctx, std::string_view project) const;

  RestClient& rest() { return rest_; }

 private:
  explicit Service(RestClient rest) : rest_(std::move(rest)) {}
  RestClient rest_;
};

}  // namespace cloud::storagetransfer
