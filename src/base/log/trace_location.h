// Trace locations of the process log (flag log_backtrace_at): records logged
// at one of these file:line places carry the stack of the logging thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace logging {

// "file.ext:N" pieces separated by ","; on error the previous locations stay.
core::Error SetTraceLocations(std::string_view text);
// The locations as "%s:%d" joined with ",".
std::string TraceLocationsText();
// Whether a record logged at (file, line) gets a stack: `file` is compared by
// the part after its last "/". One atomic load when no location is set.
bool TraceLocationMatches(std::string_view file, int line);

}  // namespace logging
