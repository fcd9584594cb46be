// The default project of the user's `velctl` configuration.
#pragma once

#include <string>

#include "core/result.h"

namespace prendix {

// Runs `velctl config list --format value(core.project)`; its standard output
// is the answer. A failing child gives an error whose text is what it printed
// (standard output, then standard error), or, when it printed nothing (it never
// started, say) or its answer was too long to read, "running velctl: " and the
// runner's error; no project gives the "default project is not set" error.
core::Result<std::string> DefaultProjectID();

}  // namespace prendix
