// Registration of the standard data-access token scope schema
// (package security.data_access).
#pragma once

namespace security::data_access {

// Registers standard_dat_scope.proto after the principal and token scope
// schemas it imports.
void InitStandardDatScopeSchema();

}  // namespace security::data_access
