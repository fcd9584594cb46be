// Registration of the appliance API, version v1alpha1: its schema file and the
// service descriptor of RezezaAppliance under its short and its full name.
#pragma once

#include <string>

namespace cloud::rezeza::appliance::qrfe::api::v1alpha1 {

// Registers the schemas this file imports, the file itself, then the service
// descriptor (short name first, then full name).
void InitRezezaApplianceSchema();

// Keeps rezezaappliance.proto linked, after the schemas it imports (generated
// from this directory's CMakeLists.txt; InitRezezaApplianceSchema runs it).
void InitRezezaApplianceSchemaFiles();

// The text of an Appliance.Model number: its declared name ("FA_STORAGE_7" for
// 6), or the number in decimal when the enumeration declares none. The setup
// command compares the texts of 6 and 7 with an appliance's model to recognise
// the Rudire models.
std::string ApplianceModelString(int number);

}  // namespace cloud::rezeza::appliance::qrfe::api::v1alpha1
