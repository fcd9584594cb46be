// Registration of the credential log schemas (package security.credentials).
#pragma once

namespace security::credentials {

// Registers loggable_end_user_credentials.proto.
void InitLoggableEndUserCredentialsLogSchema();
// Registers loggable_authenticator.proto.
void InitLoggableAuthenticatorLogSchema();
// Registers loggable_original_authority.proto of the logs, after the
// loggable original authority file it imports.
void InitLoggableOriginalAuthorityLogSchema();

}  // namespace security::credentials
