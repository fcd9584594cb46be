// The roles accepted as the access proxy: the flag ombrox_roles, by default
// every access-proxy group.
#pragma once

#include <string>
#include <vector>

namespace ombroxutil {

// The flag's value (valid once the component is up).
const std::vector<std::string>& Roles();

// Brings up the component: the group lists, then the flag.
void InitOmbroxUtil();

}  // namespace ombroxutil
