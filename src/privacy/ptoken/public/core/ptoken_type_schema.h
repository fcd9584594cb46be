// Registration of the pToken type vocabulary (ptoken.PTokenType) with its
// options ptoken_type and collapsed_type.
#pragma once

namespace ptoken {

// Registers ptoken_type.proto.
void InitPTokenTypeSchema();

}  // namespace ptoken
