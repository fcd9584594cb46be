// Registration of the role names of role bindings (package security.context).
#pragma once

namespace security::context {

// Registers role_name.proto after the usage-restriction options.
void InitRoleNameSchema();

}  // namespace security::context
