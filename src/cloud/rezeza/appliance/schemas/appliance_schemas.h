// The appliance schemas' init: brings up the appliance schema packages in their
// fixed start-up order, whatever their imports say.
#pragma once

namespace cloud::rezeza::appliance {

// Runs the package inits in order: v1alpha1, the main version, the producer
// API, then the back office's records. No package's own init runs one that
// comes after it, and the main version does not import the v1alpha1 copy, so
// this is what puts v1alpha1 first. The tool's init calls it.
void InitApplianceSchemas();

}  // namespace cloud::rezeza::appliance
