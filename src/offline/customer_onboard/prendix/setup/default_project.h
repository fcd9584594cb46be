// The default project of the user's `velctl` configuration.
#pragma once

#include <string>

#include "core/result.h"

namespace prendix {

// Runs `velctl config list --format value(core.project)`; its standard output
// is the answer. A failing child gives "reading velctl's default project:
// velctl config list: " and the runner's error with what velctl said
// (exec::ErrorWithMessage); no project gives the "default project is not set"
// error; an answer that is no project ID (IsProjectId) is refused, quoted.
core::Result<std::string> DefaultProjectID();

}  // namespace prendix
