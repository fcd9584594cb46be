// The locality client's configuration: the flag naming the data directory.
#pragma once

#include <string>

namespace clientconfig {

// The current value of machine_locality_data_dir.
std::string DataDir();

// Declares machine_locality_data_dir.
void InitClientConfig();

}  // namespace clientconfig
