// Registration of the break-glass exemption schema (package privacy.context).
#pragma once

namespace privacy::context {

// Registers policy_breakglass.proto after the logical policies and the
// authenticator with its data-access reasons.
void InitPolicyBreakglassSchema();

}  // namespace privacy::context
