// Whether a socket path belongs to the sidecar, and the sidecar's monitoring
// port among the task's named ports.
#include "base/envaddr/envaddr.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "pellar/taskenv/taskenv.h"

namespace envaddr {
namespace {

constexpr std::string_view kMonitorPortPrefix = "envelopemon";
// The sidecar's companion directory: its name followed by this suffix.
constexpr std::string_view kDirSuffix = ".d";

}  // namespace

bool IsEnvelopeAddress(std::string_view path) {
  const Address sidecar = Get();
  if (!sidecar.found) return false;
  if (path == sidecar.address) return true;
  const std::string clean = core::CleanPath(sidecar.address);
  const std::string dir = core::CleanPath(core::DirPart(path));
  return dir == clean || dir == clean + std::string(kDirSuffix);
}

std::string EnvelopeMonitorURL() {
  for (const auto& [name, port] : pellarletlib::TaskHostPorts()) {
    if (name.starts_with(kMonitorPortPrefix)) return core::Sprintf("%s:%d", name, port);
  }
  return "";
}

}  // namespace envaddr
