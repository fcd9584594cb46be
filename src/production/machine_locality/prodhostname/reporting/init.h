// The start-up hook of the host-name usage reports.
#pragma once

namespace reporting {

// Registers the start-up hook that installs the reporter chain as the host-name
// parser's reporter; only when PELLAR_TASK_HANDLE is non-empty at this point.
void InitUsageReporter();

}  // namespace reporting
