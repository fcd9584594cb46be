// Service-usage REST client: enabling an API in a project.
#pragma once

#include "cloud/rest_client.h"

namespace cloud::serviceusage {

class Service {
 public:
  static core::Result<Service> New(ClientOptions options = {});

  // POST projects/{project}/services/{api}:enable with an empty body; answers
  // the long-running operation record, which is not waited for.
  core::Result<Json> Enable(const core::Context& ctx, std::string_view project, std::string_view api) const;

  RestClient& rest() { return rest_; }

 private:
  explicit Service(RestClient rest) : rest_(std::move(rest)) {}
  RestClient rest_;
};

}  // namespace cloud::serviceusage
