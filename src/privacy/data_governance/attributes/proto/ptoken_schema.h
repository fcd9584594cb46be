// Registration of the pToken attributes (privacy.data_governance.attributes.PToken).
#pragma once

namespace privacy::data_governance::attributes {

// Registers ptoken.proto after the inclusion option, the classification
// schema, the logical policies and the pToken types.
void InitPTokenSchema();

}  // namespace privacy::data_governance::attributes
