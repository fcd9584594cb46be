// The services that the RPC security policy leaves unchecked: the flag
// rpc_security_policy_ignored_services and its built-in default. Nothing in
// this program applies the policy; the flag is accepted and kept.
#pragma once

#include <string>
#include <vector>

namespace ignoredservices {

// The twelve built-in names, in their order (also among the services that
// original-authority forwarding ignores).
const std::vector<std::string>& defaultIgnoredServices();

// The flag's value: the built-in names unless the command line gave others.
const std::vector<std::string>& IgnoredServices();

// Declares rpc_security_policy_ignored_services.
void InitIgnoredServices();

}  // namespace ignoredservices
