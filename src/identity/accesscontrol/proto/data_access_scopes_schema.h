// Registration of the authorized API scopes (package identity_accesscontrol).
#pragma once

namespace identity_accesscontrol {

// Registers data_access_scopes.proto after the JavaScript enum and
// log-annotation options it sets.
void InitDataAccessScopesSchema();

}  // namespace identity_accesscontrol
