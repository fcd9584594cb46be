// Registration of the appliance API, main version: its schema file and the
// service descriptor of RezezaAppliance under its short and its full name.
#pragma once

namespace cloud::rezeza::appliance::qrfe::api::v1main {

// Registers the schemas this file imports, the file itself, then the service
// descriptor (short name first, then full name). The v1alpha1 copy is not
// among its imports: the appliance schemas' init brings that one up first.
void InitRezezaApplianceSchema();

// Keeps rezezaappliance.proto linked, after the schemas it imports (generated
// from this directory's CMakeLists.txt; InitRezezaApplianceSchema runs it).
void InitRezezaApplianceSchemaFiles();

}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
