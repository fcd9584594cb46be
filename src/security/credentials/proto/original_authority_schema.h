// Registration of the original authority record and its loggable twin
// (package security.credentials).
#pragma once

namespace security::credentials {

// Registers original_authority.proto after the authenticator, end-user
// credentials, principal and comparison annotation files it imports.
void InitOriginalAuthoritySchema();
// Registers loggable_original_authority.proto after the files it imports.
void InitLoggableOriginalAuthoritySchema();

}  // namespace security::credentials
