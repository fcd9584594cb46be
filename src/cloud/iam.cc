// IAM service-account requests.
#include "cloud/iam.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"

namespace cloud::iam {
namespace {

core::Result<ServiceAccount> ToAccount(core::Result<Json> answer) {
  if (!answer.ok()) return answer.error();
  return ReadServiceAccount(std::move(*answer));
}

}  // namespace

core::Result<ServiceAccount> ReadServiceAccount(Json answer) {
  constexpr std::string_view kWhat = "the service account answer";
  ServiceAccount account;
  // The account's name and address are what was asked for: an answer without
  // them (or with an address of another form) is not an account.
  auto name = RequiredTextField(answer, "name", kWhat);
  if (!name.ok()) return name.error();
  account.name = std::move(*name);
  auto email = AccountEmailField(answer, "email", kWhat);
  if (!email.ok()) return email.error();
  account.email = std::move(*email);
  auto display = TextField(answer, "displayName", kWhat);
  if (!display.ok()) return display.error();
  account.display_name = std::move(*display);
  account.record = std::move(answer);
  return account;
}

core::Result<Service> Service::New(ClientOptions options) {
  auto rest = RestClient::New(DefaultEndpoints().iam, std::move(options));
  if (!rest.ok()) return rest.error();
  return Service(std::move(*rest));
}

core::Result<ServiceAccount> Service::CreateServiceAccount(const core::Context& ctx, std::string_view project,
                                                           std::string_view account_id,
                                                           std::string_view display_name) const {
  auto path = ExpandPath("projects/{project}/serviceAccounts", {project});
  if (!path.ok()) return path.error();
  const Json body = {{"accountId", account_id}, {"serviceAccount", {{"displayName", display_name}}}};
  return ToAccount(rest_.Call(ctx, "POST", *path, &body));
}

core::Result<ServiceAccount> Service::GetServiceAccount(const core::Context& ctx, std::string_view project,
                                                        std::string_view email) const {
  auto path = ExpandPath("projects/{project}/serviceAccounts/{email}", {project, email});
  if (!path.ok()) return path.error();
  return ToAccount(rest_.Call(ctx, "GET", *path));
}

}  // namespace cloud::iam
