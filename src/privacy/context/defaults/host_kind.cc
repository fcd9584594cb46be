// Host classification of the privacy defaults.
#include "privacy/context/defaults/host_kind.h"

#include "base/log/log.h"
#include "core/env.h"
#include "privacy/context/defaults/config_holder.h"
#include "production/machine_locality/hostname/classifyhostname.h"
#include "production/machine_locality/hostname/hostname.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"

namespace privacycontextdefaults {

// Works out the kind of host the process runs on, and from that whether it counts as a corporate
// tool. The test configuration is asked first, and only without its answer is the name fetched
// from this replaceable source and classified. The source is created on first use and never
// destroyed, so late callers can still use it.
core::Replaceable<core::Result<std::string>()>& hostnameSource() {
  static auto* const source = new core::Replaceable<core::Result<std::string>()>(hostname::Hostname);
  return *source;
}

production::machine_locality::Host_Kind getHostKind() {
  if (const auto kind = testHostKind()) return *kind;
  const core::Result<std::string> name = hostnameSource()();
  if (!name.ok()) {
    logging::V(1).Infof("Could not get hostname. Error: %v", name.error());
    return production::machine_locality::Host::UNKNOWN;
  }
  return classifyhostname::ClassifyHostname(*name);
}

bool isCorpTool() {
  // An unknown host compares unequal to CORP, so a failed name lookup gives false.
  return getHostKind() == production::machine_locality::Host::CORP && core::Getenv("TEST_TMPDIR").empty();
}

}  // namespace privacycontextdefaults
