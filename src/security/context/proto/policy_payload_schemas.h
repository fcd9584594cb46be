// Registration of the security-policy denial and error payloads
// (security.context), one component per schema file.
#pragma once

namespace security::context {

// aap_denial_resolution.proto.
void InitAAPDenialResolutionSchema();
// httpsp_denial_resolution.proto.
void InitHttpSPDenialResolutionSchema();
// security_policy_requirements.proto, after the message set.
void InitSecurityPolicyRequirementsSchema();
// unmet_client_specified_requirements.proto, after the requirements.
void InitUnmetClientSpecifiedRequirementsSchema();
// error_payload.proto, after the two denial files, the unmet requirements and
// the message set.
void InitErrorPayloadSchema();

}  // namespace security::context
