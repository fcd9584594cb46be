// Registration of the search data attributes schema
// (package privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

// Registers search.proto after the classification and privacy documentation
// schemas.
void InitSearchSchema();

}  // namespace privacy::data_governance::attributes
