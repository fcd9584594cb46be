// Default-project lookup through velctl.
#include "offline/customer_onboard/prendix/setup/default_project.h"

#include "core/format.h"
#include "offline/external/base/exec/exec.h"
#include "offline/external/base/log/log.h"

namespace prendix {

core::Result<std::string> DefaultProjectID() {
  exec::Output out = exec::DoStdout("velctl", {"config", "list", "--format", "value(core.project)"});
  if (out.error) {
    // What velctl printed is the message; a child that never ran, or ended
    // without a word, is named with the runner's own error instead.
    if (out.bytes.empty()) return core::Errorf("running velctl: %v", out.error);
    return core::New(out.bytes);
  }
  std::string_view project = out.bytes;
  while (!project.empty() && project.front() == '\n') project.remove_prefix(1);
  while (!project.empty() && project.back() == '\n') project.remove_suffix(1);
  if (project.empty()) {
    extlog::Error("default project is not set", {{"out", extlog::Bytes{out.bytes}}});
    return core::New(
        "default project is not set, use command 'velctl config set project [PROJECT_ID]' on cloud shell to set "
        "the project ID before re-running this program");
  }
  return std::string(project);
}

}  // namespace prendix
