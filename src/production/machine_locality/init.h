// The locality client's component init: the data-directory flag and the
// default client with its watch task and file watcher.
#pragma once

namespace machinelocality {

void InitMachineLocality();

}  // namespace machinelocality
