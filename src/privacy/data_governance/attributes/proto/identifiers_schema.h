// Registration of the identifier kinds (privacy.data_governance.attributes.classification).
#pragma once

namespace privacy::data_governance::attributes::classification {

// Registers identifiers.proto after the log-annotation and classification files
// it imports.
void InitIdentifiersSchema();

}  // namespace privacy::data_governance::attributes::classification
