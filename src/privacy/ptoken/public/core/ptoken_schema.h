// Registration of the policy-token schema (ptoken.PToken).
#pragma once

namespace ptoken {

// Registers ptoken.proto after the option mirrors and data-policy annotations.
void InitPTokenSchema();

}  // namespace ptoken
