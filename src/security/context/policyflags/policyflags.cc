// The two switches of the RPC security policy.
#include "security/context/policyflags/policyflags.h"

#include "base/flag/flag.h"
#include "core/component.h"
#include "security/context/ignoredservices/ignoredservices.h"

namespace policyflags {
namespace {

// Keeps the two policy switches as file-local booleans that the flag library writes and the
// accessors read. InitPolicyFlags() binds each variable to its command-line flag, so a parsed
// value shows up in UsePolicy() or Darklaunch() without any further step. Until then both read
// false.
bool usePolicy = false;
bool darklaunch = false;

}  // namespace

bool UsePolicy() { return usePolicy; }
bool Darklaunch() { return darklaunch; }

void InitPolicyFlags() {
  PRENDIX_COMPONENT_INIT("security/context/policyflags") {
    flag::InitFlag();
    // Runs before the two declarations below so that the ignored-services component comes first in
    // the initialization order, which policyflags_test.cc checks.
    ignoredservices::InitIgnoredServices();
    // BoolVar is given the variable itself, which therefore has to outlive the flag; namespace
    // scope ensures that. The false here matches the variable's own initializer, so the value is
    // the same before and after declaration.
    flag::BoolVar(
        usePolicy, "rpc_use_rpc_security_policy", false,
        "Enables Rillet-level RpcSP configuration from MORVAL defined policy flags (the preferred "
        "--rpc_security_policy_bundles, or the legacy --rpc_security_policy_initial and friends). Not setting this "
        "flag makes setting the policy flags no-op. It also ensures all exported service have RpcSP coverage, "
        "otherwise fails server initialization. Such coverage can be provided by using RpcSP 2.0's Central Repo "
        "configuration (live or darklaunch), or RpcSP 1.0's flag configuration (see docs/ARCHITECTURE.md, "
        "\"Security-policy flags\") (live only).");
    flag::BoolVar(
        darklaunch, "rpc_darklaunch_rpc_security_policy", false,
        "Enables the deprecated legacy Rillet-level RpcSP darklaunch configuration. If set to true, incoming RPCs "
        "will be checked against the RpcSecurityPolicy. However, the resulting ValidatedSecurity will not be "
        "installed and errors will not interrupt RPC processing. As metrics are still recorded with this flag on, "
        "so it is useful for testing the effect of a new RpcSecurityPolicy. This flag can be combined with "
        "--rpc_use_rpc_security_policy to enforce one policy while darklaunching another (specified using "
        "darklaunch-specific flags).");
  };
}

}  // namespace policyflags
