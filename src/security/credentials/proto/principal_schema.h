// Registration of the principal schema (security.credentials).
#pragma once

namespace security::credentials {

// Registers principal.proto.
void InitPrincipalSchema();

}  // namespace security::credentials
