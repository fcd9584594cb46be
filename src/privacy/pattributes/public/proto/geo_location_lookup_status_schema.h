// Registration of the geo location lookup status (pattributes.external).
#pragma once

namespace pattributes::external {

// Registers geo_location_lookup_status.proto, which imports nothing.
void InitGeoLocationLookupStatusSchema();

}  // namespace pattributes::external
