// Registration of the credential assertions (package security.context).
#pragma once

namespace security::context {

// Registers creds_assertion.proto.
void InitCredsAssertionSchema();

}  // namespace security::context
