// Registration of the internal IAM identity and credentials assertion schemas
// (security.credentials).
#pragma once

namespace security::credentials {

// Registers creds_assertion.proto.
void InitCredsAssertionSchema();
// Registers internal_iam_identity.proto after the files it imports, the
// data-access log among them; item 322041944 of a message set then decodes as
// InternalIAMIdentity.
void InitInternalIAMIdentitySchema();

}  // namespace security::credentials
