// Registration of the producer appliance API: its schema file and the service
// descriptor of RezezaAppliance under its short and its full name.
#pragma once

namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal {

// Brings up the v1alpha1 and main-version packages (in that order) and the
// other schemas the file imports, then registers the file itself and the
// service descriptor (short name first, then full name).
void InitV1internalSchema();

// Keeps v1internal.proto linked, after the packages and schemas above
// (generated from this directory's CMakeLists.txt; InitV1internalSchema runs it).
void InitV1internalSchemaFiles();

}  // namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal
