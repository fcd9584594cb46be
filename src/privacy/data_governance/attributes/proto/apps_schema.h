// Registration of the apps data attributes schema (package
// privacy.data_governance.attributes).
#pragma once

namespace privacy::data_governance::attributes {

// Registers apps.proto after the classification and data-content schemas.
void InitAppsSchema();

}  // namespace privacy::data_governance::attributes
