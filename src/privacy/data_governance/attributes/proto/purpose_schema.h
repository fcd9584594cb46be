// Registration of the processing purposes schema (package
// privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

// Registers purpose.proto after the classification, ads data usage and
// log-annotation schemas.
void InitPurposeSchema();

}  // namespace privacy::data_governance::attributes
