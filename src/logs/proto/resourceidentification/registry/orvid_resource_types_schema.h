// Registration of the resource registry schema (resourceregistry).
#pragma once

namespace resourceregistry {

// Registers orvid_resource_types.proto, after the descriptor schema (with the
// option mirrors) and the data-policy annotations.
void InitOrvidResourceTypesSchema();

}  // namespace resourceregistry
