// Registration of the client-flow data-governance options
// (java.com.velmor.cloud.zarvik.clientapi.flows.api).
#pragma once

namespace java::com::velmor::cloud::zarvik::clientapi::flows::api {

// Registers data_governance.proto after the classification schema it imports.
void InitDataGovernanceSchema();

}  // namespace java::com::velmor::cloud::zarvik::clientapi::flows::api
