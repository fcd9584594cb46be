// Registration of the residency and geo attribute schemas, one component per
// file.
#pragma once

namespace privacy::data_governance::attributes {

// residency.proto, after the classification schema and common.proto.
void InitResidencySchema();
// geo.proto, after the classification schema.
void InitGeoSchema();
// data_residency_location_restriction.proto, after the location mapping.
void InitDataResidencyLocationRestrictionSchema();
// data_residency_handling.proto, after the restriction schema.
void InitDataResidencyHandlingSchema();

}  // namespace privacy::data_governance::attributes

namespace privacy::data_governance::attributes::classification {

// geo_location.proto (in the classification package), after the
// classification schema.
void InitGeoLocationSchema();

}  // namespace privacy::data_governance::attributes::classification
