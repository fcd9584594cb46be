// Registration of the IAM authority info schema (security_iam).
#pragma once

namespace security_iam {

// Registers iam_authority_info.proto, after the authenticator schema.
void InitIAMAuthorityInfoSchema();

}  // namespace security_iam
