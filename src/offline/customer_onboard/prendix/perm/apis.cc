// API lists and the enable requests.
#include "offline/customer_onboard/prendix/perm/apis.h"

#include "cloud/endpoints.h"
#include "core/format.h"
#include "offline/external/base/log/log.h"

namespace perm {
namespace {

// Turns the short service names into full identifiers and keeps their order, which becomes the
// order of the enable requests.
std::vector<std::string> Identifiers(std::initializer_list<const char*> services) {
  std::vector<std::string> out;
  for (const char* s : services) out.push_back(cloud::ApiName(s));
  return out;
}

}  // namespace

// Built on the first call and never deleted, so the returned reference stays valid through program
// exit. CorvaneAPIs works the same way.
const std::vector<std::string>& OnlineAPIs() {
  static const auto* apis = new std::vector<std::string>(Identifiers({"pubsub", "storagetransfer", "monitoring"}));
  return *apis;
}

const std::vector<std::string>& CorvaneAPIs() {
  static const auto* apis = new std::vector<std::string>(
      Identifiers({"corvane", "corvanevke", "cloudresourcemanager", "container", "vkeconnect", "vkehub",
                   "serviceusage", "tarnwell", "logging", "corvaneaudit", "opsconfigmonitoring"}));
  return *apis;
}

core::Error EnableAPIs(const core::Context& ctx, const std::string& project, const std::vector<std::string>& apis,
                       const Client& client) {
  // An empty list counts as success: it is reported, and the client is not used.
  if (apis.empty()) {
    extlog::Info("No APIs needed to be enabled", {{"Project", project}});
    Progress("\nNo APIs need to be enabled in project %q", project);
    return core::Error();
  }
  // Nothing is undone on failure. If the second of three requests fails, the first stays made, the
  // third is never sent, and the error names the second.
  for (const std::string& api : apis) {
    auto op = client.SS->Enable(ctx, project, api);
    if (!op.ok()) return core::Errorf("enable API %q in project %q: %v", api, project, op.error());
  }
  // Reached only when every request succeeded, so the log and the progress text never list a
  // partly handled set.
  extlog::Info("Enabled APIs", {{"services", apis}, {"Project", project}});
  Progress("\nEnabled APIs %q in project %q", apis, project);
  return core::Error();
}

}  // namespace perm
