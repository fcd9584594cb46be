// Registration of the authenticator schema (package security.credentials).
#pragma once

namespace security::credentials {

// Registers authenticator.proto after the schemas it imports.
void InitAuthenticatorSchema();

}  // namespace security::credentials
