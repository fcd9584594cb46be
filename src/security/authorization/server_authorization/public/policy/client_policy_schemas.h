// Registration of the server-authorization client policy (server_authz), one
// component per schema file.
#pragma once

namespace server_authz {

// target.proto, after the data-governance annotations.
void InitTargetSchema();
// relax/client_policy_overrides.proto.
void InitClientPolicyOverridesSchema();
// client_policy.proto, after the principal, confidential level, instance,
// annotation, target and overrides files.
void InitClientPolicySchema();

}  // namespace server_authz
