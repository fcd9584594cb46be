// Registration of the notarization wrapper schema (package xuniverse).
#pragma once

namespace xuniverse {

// Registers notarization_wrapper.proto.
void InitNotarizationWrapperSchema();

}  // namespace xuniverse
