// Initialisation of the status component: the status and code schemas, the
// canonical space and the util_status_save_stack_trace flag.
#pragma once

namespace status {

void InitStatus();

}  // namespace status
