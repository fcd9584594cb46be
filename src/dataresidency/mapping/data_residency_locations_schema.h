// Registration of the data-residency location mapping and the location enums
// of the Deskora and Zidra namespaces, one component per file.
#pragma once

namespace data_residency::mapping {

// Registers data_residency_locations.proto after the three location enums,
// the classification schema and the data-policy annotations it imports.
void InitDataResidencyLocationsSchema();

}  // namespace data_residency::mapping

namespace data_residency::mapping::deskora {

// Registers deskora_locations_enum.proto after the classification schema.
void InitDeskoraLocationsEnumSchema();

}  // namespace data_residency::mapping::deskora

namespace data_residency::mapping::zidra {

// Registers zidra_locations_enum.proto after the classification schema.
void InitZidraLocationsEnumSchema();

}  // namespace data_residency::mapping::zidra
