// Registration of the privacy documentation schema
// (package privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

// Registers privacy_documentation.proto after the classification schema.
void InitPrivacyDocumentationSchema();

}  // namespace privacy::data_governance::attributes
