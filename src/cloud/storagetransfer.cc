// Storage-transfer service-agent request.
#include "cloud/storagetransfer.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"

namespace cloud::storagetransfer {

// Fetches a project's transfer service agent and reduces the JSON answer to its address and
// subject id. Service::New settles the scopes and builds the REST client; GetServiceAgent sends
// the request through it and leaves the answer to ReadServiceAgent, which returns an agent only
// when both fields read without error.
core::Result<ServiceAgent> ReadServiceAgent(const Json& answer) {
  constexpr std::string_view kWhat = "the transfer service agent answer";
  // The agent's address is granted roles: it must be one address.
  auto email = AccountEmailField(answer, "accountEmail", kWhat);
  if (!email.ok()) return email.error();
  auto subject = TextField(answer, "subjectId", kWhat);
  if (!subject.ok()) return subject.error();
  return ServiceAgent{std::move(*email), std::move(*subject)};
}

core::Result<Service> Service::New(ClientOptions options) {
  // Fills in only an empty list: scopes the caller names are used alone, without this one added.
  if (options.scopes.empty()) options.scopes.emplace_back(kCloudPlatformScope);
  auto rest = RestClient::New(DefaultEndpoints().storage_transfer, std::move(options));
  if (!rest.ok()) return rest.error();
  return Service(std::move(*rest));
}

core::Result<ServiceAgent> Service::GetServiceAgent(const core::Context& ctx, std::string_view project) const {
  auto path = ExpandPath("velmorServiceAccounts/{project}", {project});
  if (!path.ok()) return path.error();
  // The project goes out twice, expanded into the path and as given in the header; the null
  // pointer means no body.
  auto answer = rest_.Call(ctx, "GET", *path, nullptr, {{std::string(kUserProjectHeader), std::string(project)}});
  if (!answer.ok()) return answer.error();
  return ReadServiceAgent(*answer);
}

}  // namespace cloud::storagetransfer
