// Registration of the cloud data-residency locations.
#pragma once

namespace data_residency::mapping::cloud {

// Registers cloud_locations_enum.proto after the classification file it imports.
void InitCloudLocationsEnumSchema();

}  // namespace data_residency::mapping::cloud
