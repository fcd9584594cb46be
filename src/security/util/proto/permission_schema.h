// Registration of the account restrictions and destination permissions
// (top-level names, no schema package).
#pragma once

namespace security::util {

// permission.proto, after the principal, credential token, permissions and
// message set files.
void InitPermissionSchema();

}  // namespace security::util
