// Registration of the justification options and data-access token scope
// schemas (package security.credentials).
#pragma once

namespace security::credentials {

// Registers justification.proto: the validator record, the justification
// types and the three field options.
void InitJustificationSchema();
// Registers data_access_token_scope.proto after the message set schema.
void InitDataAccessTokenScopeSchema();

}  // namespace security::credentials
