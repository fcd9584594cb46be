// Service-usage requests.
#include "cloud/serviceusage.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"

namespace cloud::serviceusage {

core::Result<Service> Service::New(ClientOptions options) {
  auto rest = RestClient::New(DefaultEndpoints().service_usage, std::move(options));
  if (!rest.ok()) return rest.error();
  return Service(std::move(*rest));
}

core::Result<Json> Service::Enable(const core::Context& ctx, std::string_view project, std::string_view api) const {
  auto path = ExpandPath("projects/{project}/services/{api}:enable", {project, api});
  if (!path.ok()) return path.error();
  const Json empty = Json::object();
  auto operation = rest_.Call(ctx, "POST", *path, &empty);
  if (!operation.ok()) return operation.error();
  // Every operation record is named; an answer without a name is none.
  auto name = RequiredTextField(*operation, "name", "the API enable answer");
  if (!name.ok()) return name.error();
  return operation;
}

}  // namespace cloud::serviceusage
