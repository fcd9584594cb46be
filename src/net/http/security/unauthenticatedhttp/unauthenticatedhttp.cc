// The unauthenticated-HTTP check's flags and start-up values.
#include "net/http/security/unauthenticatedhttp/unauthenticatedhttp.h"

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/env.h"

namespace unauthenticatedhttp {
namespace {

// A unique-local range of our own.
constexpr std::string_view kInHouseRange = "fd5e:6c4d:7201:1::/64";

// Until the component is up the flag pointers are null, clusterTask is false and range is a
// default Network.
struct Values {
  Flags flags;
  bool clusterTask = false;
  velmorip::Network range;
};

// Never deleted, so the references that flags and inHouseRange hand out stay valid until the
// process ends.
Values& values() {
  static auto* v = new Values;
  return *v;
}

}  // namespace

const Flags& flags() { return values().flags; }
bool isClusterTask() { return values().clusterTask; }
std::string_view kInHouseRangeText() { return kInHouseRange; }
const velmorip::Network& inHouseRange() { return values().range; }

void InitUnauthenticatedHTTP() {
  PRENDIX_COMPONENT_INIT("net/http/security/unauthenticatedhttp") {
    flag::InitFlag();
    logging::InitLog();
    Values& v = values();
    // Stores the address of the flag's variable, not its value, so readers going through the
    // pointer see what the variable holds at that moment. The four flags below are kept the same
    // way.
    v.flags.allowlist = &flag::StringList("unauthenticated_http_allowlist", {},
                                          "Path prefixes to allowlist for unauthenticated HTTP");
    v.flags.healthcheckPrefixes =
        &flag::StringList("unauthenticated_http_healthcheck_prefixes", {},
                          "List of custom http health check request path prefixes (does not include /healthz)");
    v.flags.enforceAllowlist =
        &flag::Bool("unauthenticated_http_enforce_allowlist", false,
                    "Controls whether unauthenticated_http_allowlist is enforced [Only works on Pellar]");
    v.flags.alwaysBlockLocalConnections =
        &flag::Bool("unauthenticated_http_always_block_local_connections", false,
                    "Always blocks local unauthenticated HTTP connections for testing purposes; otherwise they are "
                    "normally allowed");
    v.flags.alwaysVerify =
        &flag::Bool("unauthenticated_http_always_verify", false,
                    "Always enforce the unauthenticated HTTP check; otherwise it is only active on Pellar");
    // Read once and kept, so later changes to the environment have no effect. A variable set to
    // empty text counts as not being a cluster task.
    v.clusterTask = !core::Getenv("PELLAR_TASK_HANDLE").empty();
    core::Result<velmorip::Network> range = velmorip::ParseCIDR(kInHouseRange);
    // The text is a constant of this program, so a failure is a mistake in the source, not bad
    // input. Ending the process here also keeps the line below from reading a result that holds no
    // range.
    if (!range.ok()) logging::Fatalf("parsing the in-house range %q: %v", kInHouseRange, range.error());
    v.range = *range;
  };
}

}  // namespace unauthenticatedhttp
