// The security-hook component: the file and dial checks it installs at the
// platform's check points, forwarding to registered policies. With no policy
// registered (the case in this program) everything is allowed.
#pragma once

#include "base/hooks/check_points.h"

namespace securityhooks {

core::Error CheckFileOperation(int permission, std::string_view path, int64_t op,
                               const std::vector<std::string>& args);
core::Error CheckNetConnection(std::string_view network, std::string_view address);

// Policy slots behind the checks; empty unless a policy is registered.
void RegisterFilePolicy(hooks::FileCheck policy);
void RegisterDialPolicy(hooks::DialCheck policy);

// Installs both checks (dial first, then file).
void InitSecurityHooks();

}  // namespace securityhooks
