// Registration of the DDT context schema (package
// privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

// Registers ddt.proto after the classification, search and
// personal-intelligence hints schemas.
void InitDDTSchema();

}  // namespace privacy::data_governance::attributes
