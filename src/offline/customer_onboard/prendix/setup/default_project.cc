// Default-project lookup through velctl.
#include "offline/customer_onboard/prendix/setup/default_project.h"

#include "core/format.h"
#include "offline/external/base/exec/exec.h"
#include "offline/external/base/log/log.h"

namespace prendix {

core::Result<std::string> DefaultProjectID() {
  exec::Output out = exec::DoStdout("velctl", {"config", "list", "--format", "value(core.project)"});
  if (out.error) {
    // What velctl printed, on standard output and then standard error, is the
    // message; a child that never ran, ended without a word, or whose answer
    // was not read, is named with the runner's own error instead.
    const std::string printed = out.bytes + out.stderr_text;
    if (printed.empty() || out.error == exec::ErrAnswerTooLong()) {
      return core::Errorf("running velctl: %v", out.error);
    }
    return core::New(printed);
  }
  // Standard error (an update notice, say) is in the log, never in the answer.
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
