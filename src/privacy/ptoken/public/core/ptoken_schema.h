// Registration of the policy-token schema (ptoken.PToken).
#pragma once

namespace ptoken {

// Registers ptoken.proto after the data-policy annotations it imports.
void InitPTokenSchema();

}  // namespace ptoken
