// Registration of the producer appliance API: its schema file.
#pragma once

namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal {

// Brings up the v1alpha1 and main-version packages (in that order) and the
// other schemas the file imports, then registers the file itself.
void InitV1internalSchema();

}  // namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal
