// Registration of the authentication layer's connection vocabulary
// (package security_narv_l2): one component per schema file.
#pragma once

namespace security_narv_l2 {

// securitylevel.proto: SecurityLevel and SecurityLevelValue.
void InitSecurityLevelSchema();
// confidential_security_level.proto.
void InitConfidentialSecurityLevelSchema();
// credstype.proto.
void InitCredsTypeSchema();
// usertype.proto.
void InitUserTypeSchema();

}  // namespace security_narv_l2
