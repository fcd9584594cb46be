// Registration of the data-protection attributes schema
// (pellar.DataProtectionAttributes).
#pragma once

namespace pellar {

// Registers data_protection_attributes.proto after the ten files it imports.
void InitDataProtectionAttributesSchema();

}  // namespace pellar
