// Registration of the processing types, machine-learning lineage and computed
// attributes schemas (package privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

void InitProcessingTypeSchema();
void InitMlLineageSchema();
// Registers computed_attributes.proto after the two above, the classification
// and both purpose schemas.
void InitComputedAttributesSchema();

}  // namespace privacy::data_governance::attributes
