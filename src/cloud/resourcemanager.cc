// Project IAM policy requests.
#include "cloud/resourcemanager.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"

namespace cloud::resourcemanager {

// The default endpoint counts only when options.endpoint is empty. A failed credentials lookup is
// returned here, so no Service exists without a token source.
core::Result<Service> Service::New(ClientOptions options) {
  auto rest = RestClient::New(DefaultEndpoints().resource_manager, std::move(options));
  if (!rest.ok()) return rest.error();
  return Service(std::move(*rest));
}

core::Result<IamPolicy> Service::GetIamPolicy(const core::Context& ctx, std::string_view project,
                                              int requested_policy_version) const {
  // A refused project returns before rest_.Call, so it costs neither a token fetch nor a request.
  auto path = ExpandPath("projects/{project}:getIamPolicy", {project});
  if (!path.ok()) return path.error();
  // The doubled inner braces make "options" an object. A single pair would be read by the JSON
  // library as a two-element array.
  const Json body = {{"options", {{"requestedPolicyVersion", requested_policy_version}}}};
  auto answer = rest_.Call(ctx, "POST", *path, &body);
  if (!answer.ok()) return answer.error();
  return IamPolicy::FromAnswer(std::move(*answer), "the project policy answer");
}

core::Result<IamPolicy> Service::SetIamPolicy(const core::Context& ctx, std::string_view project,
                                              const IamPolicy& policy) const {
  auto path = ExpandPath("projects/{project}:setIamPolicy", {project});
  if (!path.ok()) return path.error();
  // The whole policy document is sent, as policy.json() holds it.
  const Json body = {{"policy", policy.json()}};
  auto answer = rest_.Call(ctx, "POST", *path, &body);
  if (!answer.ok()) return answer.error();
  return IamPolicy::FromAnswer(std::move(*answer), "the answer to the project policy write");
}

}  // namespace cloud::resourcemanager
