// Registration of the data classification vocabulary
// (privacy.data_governance.attributes.classification).
#pragma once

namespace privacy::data_governance::attributes::classification {

void InitClassificationSchema();

}  // namespace privacy::data_governance::attributes::classification
