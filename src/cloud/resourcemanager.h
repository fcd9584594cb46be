// Resource-manager REST client: project IAM policy get and set.
#pragma once

#include "cloud/iam_policy.h"
#include "cloud/rest_client.h"

namespace cloud::resourcemanager {

class Service {
 public:
  static core::Result<Service> New(ClientOptions options = {});

  // POST projects/{project}:getIamPolicy with {options: {requestedPolicyVersion}}.
  core::Result<IamPolicy> GetIamPolicy(const core::Context& ctx, std::string_view project,
                                       int requested_policy_version) const;
  // POST projects/{project}:setIamPolicy with {policy} and no update mask.
  core::Result<IamPolicy> SetIamPolicy(const core::Context& ctx, std::string_view project,
                                       const IamPolicy& policy) const;

  RestClient& rest() { return rest_; }

 private:
  explicit Service(RestClient rest) : rest_(std::move(rest)) {}
  RestClient rest_;
};

}  // namespace cloud::resourcemanager
