// Fuzz target of the readers of velctl's answers: any standard output,
// standard error and exit status go through the default-project lookup and
// the location lists with error values only. A project taken is a project ID;
// a list holds no blank item and no item with white space at either end.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/customer_onboard/prendix/setup/default_project.h"
#include "offline/customer_onboard/prendix/setup/project_id.h"
#include "offline/external/base/exec/exec.h"
#include "offline/external/base/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lookup's log lines go nowhere: they would otherwise go to standard
  // output, once a run.
  static const bool quiet = extlog::OutputToFile("/dev/null").ok();
  (void)quiet;
  if (size == 0) return 0;
  // The first byte: exit status 0 or not; the rest: standard output, then
  // after the first NUL standard error.
  const bool failed = (data[0] & 1) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = in.find('\0');
  exec::Output out;
  out.bytes = std::string(in.substr(0, nul));
  if (nul != std::string_view::npos) out.stderr_text = std::string(in.substr(nul + 1));
  if (failed) out.error = core::New("exit status 1");

  auto replaced = exec::ExecCommand().ScopedReplace(
      [&](const std::string&, const std::vector<std::string>&) { return out; });
  auto project = prendix::DefaultProjectID();
  if (project.ok() && !prendix::IsProjectId(*project)) std::abort();
  if (!project.ok()) (void)project.error().Message();
  (void)exec::ErrorWithMessage(out).Message();

  for (const std::string& item : perm::parseRegions(out.bytes)) {
    if (item.empty() || std::isspace(static_cast<unsigned char>(item.front())) ||
        std::isspace(static_cast<unsigned char>(item.back()))) {
      std::abort();
    }
  }
  return 0;
}
