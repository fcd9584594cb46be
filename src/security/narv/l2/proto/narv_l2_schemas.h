// Registration of the authentication layer's connection vocabulary, common
// schema, and instance and identity-type schemas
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
// common.proto, after the application-class and credential token core schemas.
void InitCommonSchema();
// instance.proto, after common.proto and the credential token core schema.
void InitInstanceSchema();
// identity_types.proto.
void InitIdentityTypesSchema();
// agenttype.proto.
void InitAgentTypeSchema();

}  // namespace security_narv_l2
