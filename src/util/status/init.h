// Initialisation of the status component: the status and code schemas, the
// canonical space and the util_status_save_stack_trace flag.
#pragma once

namespace status {

void InitStatus();

// Keeps the code and status schema files linked, after the schemas they import
// (generated from util/status/CMakeLists.txt; InitStatus runs it).
void InitStatusSchemas();

}  // namespace status
