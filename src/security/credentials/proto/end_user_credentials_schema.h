// Registration of the end-user credentials and IAM request attributes schemas
// (package security.credentials).
#pragma once

namespace security::credentials {

// Registers iam_request_attributes.proto after the message set schema.
void InitIAMRequestAttributesSchema();
// Registers end_user_credentials.proto after the authenticator, principal,
// IAM request attributes, message set and option mirror schemas.
void InitEndUserCredentialsSchema();

}  // namespace security::credentials
