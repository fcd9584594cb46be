// Registration of the sign-on authentication data (security.staffgate).
#pragma once

namespace security::staffgate {

// Registers authentication_data.proto.
void InitAuthenticationDataSchema();

}  // namespace security::staffgate
