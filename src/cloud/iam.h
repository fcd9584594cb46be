// IAM REST client: service-account create and get.
#pragma once

#include "cloud/rest_client.h"

namespace cloud::iam {

// A service account as the service answers it; callers use the e-mail address.
struct ServiceAccount {
  std::string name;
  std::string email;
  std::string display_name;
  Json record;  // the whole answer
};

// The account of a create or get answer; a field of another type than text is
// an error.
core::Result<ServiceAccount> ReadServiceAccount(Json answer);

class Service {
 public:
  static core::Result<Service> New(ClientOptions options = {});

  // POST projects/{project}/serviceAccounts with {accountId, serviceAccount:
  // {displayName}}. An existing account answers HTTP 409 (ALREADY_EXISTS).
  core::Result<ServiceAccount> CreateServiceAccount(const core::Context& ctx, std::string_view project,
                                                    std::string_view account_id, std::string_view display_name) const;
  // GET projects/{project}/serviceAccounts/{email}; `project` "-" looks the
  // account up in any project.
  core::Result<ServiceAccount> GetServiceAccount(const core::Context& ctx, std::string_view project,
                                                 std::string_view email) const;

  RestClient& rest() { return rest_; }

 private:
  explicit Service(RestClient rest) : rest_(std::move(rest)) {}
  RestClient rest_;
};

}  // namespace cloud::iam
