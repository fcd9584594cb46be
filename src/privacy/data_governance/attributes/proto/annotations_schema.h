// Registration of the data-governance annotations root
// (privacy.data_governance.attributes.Annotations) and the machine-learning
// attributes.
#pragma once

namespace privacy::data_governance::attributes {

// Registers annotations.proto after every schema file it imports: the whole
// family of data-governance attribute schemas.
void InitAnnotationsSchema();
// Registers ml.proto.
void InitMlSchema();

}  // namespace privacy::data_governance::attributes
