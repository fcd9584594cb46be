// The data-directory flag.
#include "production/machine_locality/clientconfig.h"

#include "base/flag/flag.h"
#include "core/component.h"

namespace clientconfig {
namespace {

// Null until InitClientConfig points it at the string that flag::String returns.
std::string* g_data_dir = nullptr;

}  // namespace

// Initialises first, so the pointer is set before it is dereferenced; the caller gets a copy.
std::string DataDir() {
  InitClientConfig();
  return *g_data_dir;
}

void InitClientConfig() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/clientconfig") {
    flag::InitFlag();
    g_data_dir = &flag::String("machine_locality_data_dir", "/etc/velmor/locality", "Location of data files");
  };
}

}  // namespace clientconfig
