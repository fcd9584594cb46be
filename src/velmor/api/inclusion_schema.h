// Registration of the API-inclusion file option (velmor.api.inclusion).
#pragma once

namespace velmor::api {

// Registers inclusion.proto.
void InitInclusionSchema();

}  // namespace velmor::api
