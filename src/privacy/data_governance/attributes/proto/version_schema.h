// Registration of the annotation version schemas (package
// privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

// Registers version_specification.proto.
void InitVersionSpecificationSchema();
// Registers annotations_version.proto after the descriptor schema and
// version_specification.proto.
void InitAnnotationsVersionSchema();

}  // namespace privacy::data_governance::attributes
