// The IAM REST service: create a service account (409 when it exists) and read
// one by e-mail address.
#include <cctype>

#include "core/format.h"
#include "services.h"

namespace standin {
namespace {

// Both bounds are inclusive: an id of 6 or of 30 characters passes, one of 5 or 31 does not. The
// error text in CreateAccount repeats the range, so the two must change together.
constexpr size_t kMinAccountId = 6;
constexpr size_t kMaxAccountId = 30;

// The service's rule: 6 to 30 characters, a lower-case letter first, then
// lower-case letters, digits and "-", not ending in "-".
bool ValidAccountId(const std::string& id) {
  // The length test comes first because it also turns away the empty string, on which front() and
  // back() below would be undefined.
  if (id.size() < kMinAccountId || id.size() > kMaxAccountId) return false;
  // The cast matters: islower and isdigit are undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  if (!std::islower(static_cast<unsigned char>(id.front())) || id.back() == '-') return false;
  for (char c : id) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
      return false;
    }
  }
  return true;
}

// Both handlers build their reply here, so a created account and a fetched one have the same
// shape. An empty display name leaves the field out instead of sending "".
nlohmann::json AccountJson(const ServiceAccount& a) {
  nlohmann::json j = {{"name", core::Sprintf("projects/%s/serviceAccounts/%s", a.project, a.email)},
                      {"projectId", a.project},
                      {"uniqueId", a.unique_id},
                      {"email", a.email},
                      {"etag", "MDEwMjE5MjA="},
                      {"oauth2ClientId", a.unique_id}};
  if (!a.display_name.empty()) j["displayName"] = a.display_name;
  return j;
}

Reply IamDenied(const std::string& permission, const std::string& resource) {
  return ApiError(403,
                  core::Sprintf("Permission '%s' denied on resource (or it may not exist): %s", permission, resource),
                  "forbidden");
}

// The checks run in the order rights, body, id form, duplicate, and the state changes after the
// last of them, so a refused request leaves nothing behind.
Reply CreateAccount(Backend& b, Call& call) {
  const std::string& project = call.args[0];
  if (!HasProjectRights(b.state, project, call.member)) {
    return IamDenied("iam.serviceAccounts.create", "projects/" + project);
  }
  // is_object comes first because value() throws on other JSON types. The null default makes a
  // missing accountId fail is_string just as a number would.
  if (!call.body.is_object() || !call.body.value("accountId", nlohmann::json()).is_string()) {
    return ApiError(400, "Request contains an invalid argument: accountId is required.", "badRequest");
  }
  const std::string id = call.body["accountId"].get<std::string>();
  if (!ValidAccountId(id)) {
    return ApiError(400,
                    core::Sprintf("Invalid form of account ID %s. Should be [Regex=[a-z]([-a-z0-9]*[a-z0-9]) , "
                                  "Length=[6,30]].",
                                  id),
                    "badRequest");
  }
  // The address is the key of the accounts map. Id "build-bot" in project "demo" gives
  // "build-bot@demo." plus the domain, so the same id may exist in two projects.
  const std::string email = core::Sprintf("%s@%s.%s", id, project, b.state.service_account_domain);
  if (b.state.accounts.count(email)) {
    return ApiError(409, core::Sprintf("Service account %s already exists within project projects/%s.", id, project),
                    "alreadyExists");
  }
  std::string display_name;
  if (call.body.contains("serviceAccount") && call.body["serviceAccount"].is_object()) {
    display_name = call.body["serviceAccount"].value("displayName", std::string());
  }
  // The counter moves after the checks, so refused requests use up no unique id.
  ServiceAccount account{email, project, display_name, std::to_string(b.state.next_unique_id++)};
  // The address was just found to be absent, so this inserts. The reply reads the stored entry
  // because account has been moved from.
  auto [it, inserted] = b.state.accounts.emplace(email, std::move(account));
  return Reply{200, AccountJson(it->second), {}};
}

Reply GetAccount(Backend& b, Call& call) {
  const std::string& project = call.args[0];
  const std::string& email = call.args[1];
  const std::string resource = core::Sprintf("projects/%s/serviceAccounts/%s", project, email);
  auto it = b.state.accounts.find(email);
  // A project of "-" matches an account of whatever project. A wrong project gets the same 404 as
  // an unknown address.
  if (it == b.state.accounts.end() || (project != "-" && project != it->second.project)) {
    return ApiError(404, core::Sprintf("Unknown service account: %s", resource), "notFound");
  }
  // Rights are checked in the account's own project, since the one in the path may be "-".
  if (!HasProjectRights(b.state, it->second.project, call.member)) {
    return IamDenied("iam.serviceAccounts.get", resource);
  }
  return Reply{200, AccountJson(it->second), {}};
}

}  // namespace

RestService IamService() {
  return RestService{"iam",
                     ErrorShape::kApi,
                     true,
                     {{"POST", "/v1/projects/{}/serviceAccounts", CreateAccount},
                      {"GET", "/v1/projects/{}/serviceAccounts/{}", GetAccount}}};
}

}  // namespace standin
