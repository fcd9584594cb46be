// Default-project lookup through velctl.
#include "offline/customer_onboard/prendix/setup/default_project.h"

#include "core/format.h"
#include "offline/customer_onboard/prendix/setup/project_id.h"
#include "offline/external/base/exec/exec.h"
#include "offline/external/base/log/log.h"

namespace prendix {
namespace {

constexpr char kSetProject[] =
    "use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the project ID before re-running "
    "this program";

}  // namespace

core::Result<std::string> DefaultProjectID() {
  exec::Output out = exec::DoStdout("velctl", {"config", "list", "--format", "value(core.project)"});
  if (out.error) {
    return core::Errorf("reading velctl's default project: velctl config list: %w", exec::ErrorWithMessage(out));
  }
  // Standard error (an update notice, say) is in the log, never in the answer.
  std::string_view project = out.bytes;
  while (!project.empty() && project.front() == '\n') project.remove_prefix(1);
  while (!project.empty() && project.back() == '\n') project.remove_suffix(1);
  if (project.empty()) {
    extlog::Error("default project is not set", {{"out", extlog::Bytes{out.bytes}}});
    return core::Errorf("default project is not set, %s", kSetProject);
  }
  // Every request names the project: an answer that is no project ID (a
  // placeholder such as "(unset)", two lines, a carriage return) would send
  // them elsewhere.
  if (!IsProjectId(project)) {
    return core::Errorf("velctl's default project %q is not a project ID (%s): %s", project, kProjectIdRule,
                        kSetProject);
  }
  return std::string(project);
}

}  // namespace prendix
