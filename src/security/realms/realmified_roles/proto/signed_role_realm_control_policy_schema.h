// Registration of the signed role and realm control policy (security_realms).
#pragma once

namespace security_realms {

// Registers signed_role_realm_control_policy.proto, after the key-release
// schema it imports.
void InitSignedRoleRealmControlPolicySchema();

}  // namespace security_realms
