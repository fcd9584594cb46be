// Retired flags: names a component no longer uses but keeps accepting on the
// command line. They parse like boolean switches, ignore any value, are left
// out of every help listing, and each one given is warned about once after
// start-up.
#pragma once

#include <string_view>

#include "base/flag/flag.h"

namespace retiredflag {

// Declares a retired boolean flag on flag::CommandLine.
void NewBool(std::string_view name, flag::Origin origin = {});

// Brings up the component: registers the start-up hook that warns about the
// retired flags that were set.
void InitRetiredFlag();

}  // namespace retiredflag
