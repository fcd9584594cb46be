// Registration of the appliance API, main version: its schema file.
#pragma once

namespace cloud::rezeza::appliance::qrfe::api::v1main {

// Registers the schemas this file imports, then the file itself. The v1alpha1
// copy is not among its imports: the appliance schemas' init brings that one
// up first.
void InitRezezaApplianceSchema();

}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
