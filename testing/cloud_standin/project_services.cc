// The project-level REST services: service usage (enable an API), resource
// manager (project IAM policy), storage transfer (the project's service agent)
// and the appliance ordering API (get an appliance order).
#include "core/format.h"
#include "services.h"

namespace standin {
namespace {

constexpr const char* kUserProjectHeader = "X-Qorv-User-Project";
const std::vector<std::string> kPolicyAdminRoles = {"roles/owner", "roles/resourcemanager.projectIamAdmin"};

// The one message covers a missing project and a forbidden one, in line with UsableProject.
Reply ProjectDenied(const std::string& permission, const std::string& resource) {
  return ApiError(403,
                  core::Sprintf("Permission '%s' denied on resource '%s' (or it may not exist).", permission, resource),
                  "forbidden");
}

// The project when the caller may work in it; a 403 answer otherwise, since the
// services do not tell a missing project from a forbidden one.
Project* UsableProject(Backend& b, const Call& call, const std::string& id) {
  // The lookup below throws for an unknown id, so HasProjectRights must answer false for one. The
  // pointer leads into the shared state, and changes made through it stay.
  if (!HasProjectRights(b.state, id, call.member)) return nullptr;
  return &b.state.projects.at(id);
}

Reply EnableService(Backend& b, Call& call) {
  // The arguments are the {} parts of the route in order: first the project, then the service.
  const std::string& project = call.args[0];
  const std::string& service = call.args[1];
  Project* p = UsableProject(b, call, project);
  if (!p) return ProjectDenied("serviceusage.services.enable", "projects/" + project);
  const std::string suffix = "." + b.state.api_domain;
  // The service must end in the API domain and have something before it. With the domain
  // "example.com", "storage.example.com" passes and ".example.com" does not. The size test comes
  // first because the subtraction would wrap for a shorter text.
  if (service.size() <= suffix.size() || service.compare(service.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return ApiError(403, core::Sprintf("Not found or permission denied for service(s): %s.", service),
                    "SERVICE_CONFIG_NOT_FOUND_OR_PERMISSION_DENIED");
  }
  // The failure comes inside a finished operation under HTTP 200, so a client has to look at the
  // operation's error and not just at the status. The service is not enabled.
  if (!p->billing) {
    return Reply{200,
                 {{"name", core::Sprintf("operations/acf.p2-%d-%s", p->number, service)},
                  {"done", true},
                  {"error",
                   {{"code", 9},  // FAILED_PRECONDITION
                    {"message", core::Sprintf("Billing account for project %d is not found.", p->number)}}}},
                 {}};
  }
  // Recorded before the pending case is looked at, so GetTransferAgent sees the service as enabled
  // even when the answer is an operation that is not marked done.
  p->enabled_services.insert(service);
  if (p->pending_enables) {
    return Reply{200, {{"name", core::Sprintf("operations/acf.p2-%d-%s", p->number, service)}}, {}};
  }
  return Reply{
      200,
      {{"name", "operations/noop.DONE_OPERATION"},
       {"done", true},
       {"response",
        {{"service", {{"name", core::Sprintf("projects/%d/services/%s", p->number, service)}, {"state", "ENABLED"}}}}}},
      {}};
}

Reply GetProjectPolicy(Backend& b, Call& call) {
  const std::string& project = call.args[0];
  Project* p = UsableProject(b, call, project);
  if (!p) return ApiError(403, "The caller does not have permission", "forbidden");
  // 0 stands for a request that names no version.
  int requested = 0;
  if (call.body.is_object() && call.body.contains("options")) {
    const auto& v = call.body["options"].value("requestedPolicyVersion", nlohmann::json(0));
    if (!v.is_number_integer()) return ApiError(400, "Invalid JSON payload: requestedPolicyVersion", "badRequest");
    requested = v.get<int>();
  }
  // 0, 1 and 3 are accepted; 2 is refused whatever the policy holds.
  if (requested != 0 && requested != 1 && requested != kConditionalPolicyVersion) {
    return ApiError(400, core::Sprintf("Invalid requested policy version %d.", requested), "badRequest");
  }
  // A policy with conditions is refused here for 0 and 1, so the caller learns that it must ask
  // for 3 and never gets the bindings with their conditions silently dropped.
  if (core::Error err = CheckPolicyRead(p->policy, requested)) return ApiError(400, err.Message(), "badRequest");
  return Reply{200, PolicyToJson(p->policy), {}};
}

Reply SetProjectPolicy(Backend& b, Call& call) {
  const std::string& project = call.args[0];
  Project* p = UsableProject(b, call, project);
  // Changing the policy needs more than rights in the project: the stored policy itself must bind
  // the caller to an admin role. Both failures give the same answer.
  if (!p || !p->policy.Binds(call.member, kPolicyAdminRoles)) {
    return ApiError(403, "The caller does not have permission", "forbidden");
  }
  if (!call.body.is_object() || !call.body.contains("policy")) {
    return ApiError(400, "Request contains an invalid argument: policy is required.", "badRequest");
  }
  // Shape, then content, then etag: the stored policy is touched in the last step alone, so a
  // write refused at any point leaves it as it was.
  auto incoming = PolicyFromJson(call.body["policy"]);
  if (!incoming.ok()) return ApiError(400, incoming.error().Message(), "badRequest");
  if (core::Error err = CheckPolicyWrite(incoming->policy)) return ApiError(400, err.Message(), "badRequest");
  // The parsed policy is moved from here on and must not be read again.
  if (!ApplyPolicyWrite(p->policy, std::move(*incoming))) {
    return ApiError(412, "The etag of the policy does not match the current policy; read it again.", "conditionNotMet");
  }
  // Built from the policy just stored, so the answer holds the new etag and the caller can write
  // again without another read.
  return Reply{200, PolicyToJson(p->policy), {}};
}

// Two projects may be involved: the one in the header, which must have the API enabled, and the
// one in the path, whose agent is asked for. The header's project is checked in full first, so its
// errors win when both are unusable.
Reply GetTransferAgent(Backend& b, Call& call) {
  const std::string& project = call.args[0];
  const std::string user_project = call.req.get_header_value(kUserProjectHeader);
  if (user_project.empty()) {
    return ApiError(400, core::Sprintf("The request must name its user project in the %s header.", kUserProjectHeader),
                    "badRequest");
  }
  Project* billed = UsableProject(b, call, user_project);
  if (!billed) {
    return ApiError(403, core::Sprintf("Caller does not have required permission to use project %s.", user_project),
                    "USER_PROJECT_DENIED");
  }
  // The full service name, in the form that EnableService stores it.
  if (!billed->enabled_services.count("storagetransfer." + b.state.api_domain)) {
    return ApiError(403,
                    core::Sprintf("Storage Transfer API has not been used in project %d before or it is disabled. "
                                  "Enable it, then retry.",
                                  billed->number),
                    "SERVICE_DISABLED");
  }
  Project* p = UsableProject(b, call, project);
  if (!p) return ProjectDenied("storagetransfer.projects.getServiceAccount", "projects/" + project);
  // The address is made at the first request and kept in the state, so later calls give the same
  // one; an agent that is already set is left alone.
  if (p->transfer_agent.empty()) {
    p->transfer_agent =
        core::Sprintf("project-%d@storage-transfer-service.%s", p->number, b.state.service_account_domain);
  }
  // The id is derived from the project number and so is the same on each call: project 42 gives
  // "42007".
  return Reply{200, {{"accountEmail", p->transfer_agent}, {"subjectId", std::to_string(p->number * 1000 + 7)}}, {}};
}

Reply GetAppliance(Backend& b, Call& call) {
  // The full resource name is also the key of the appliances map, so the stored keys must have
  // exactly this form.
  const std::string name =
      core::Sprintf("projects/%s/locations/%s/appliances/%s", call.args[0], call.args[1], call.args[2]);
  // Checked before the lookup, so a caller without rights in the project gets the same 403 whether
  // or not the appliance exists.
  if (!UsableProject(b, call, call.args[0])) return ProjectDenied("rezezaappliance.appliances.get", name);
  auto it = b.state.appliances.find(name);
  if (it == b.state.appliances.end())
    return ApiError(404, core::Sprintf("Resource '%s' was not found", name), "notFound");
  // The stored JSON is sent as it is.
  return Reply{200, it->second, {}};
}

}  // namespace

RestService ServiceUsageService() {
  return RestService{
      "serviceusage", ErrorShape::kApi, true, {{"POST", "/v1/projects/{}/services/{}:enable", EnableService}}};
}

// Reading the policy is a POST as well, because the requested policy version comes in the body.
RestService ResourceManagerService() {
  return RestService{"resourcemanager",
                     ErrorShape::kApi,
                     true,
                     {{"POST", "/v1/projects/{}:getIamPolicy", GetProjectPolicy},
                      {"POST", "/v1/projects/{}:setIamPolicy", SetProjectPolicy}}};
}

RestService StorageTransferService() {
  return RestService{
      "storagetransfer", ErrorShape::kApi, true, {{"GET", "/v1/velmorServiceAccounts/{}", GetTransferAgent}}};
}

RestService ApplianceService() {
  return RestService{
      "appliance", ErrorShape::kApi, true, {{"GET", "/v1alpha1/projects/{}/locations/{}/appliances/{}", GetAppliance}}};
}

}  // namespace standin
