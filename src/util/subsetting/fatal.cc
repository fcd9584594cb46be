// The end of the process on a broken invariant of the subsetting packages.
#include "util/subsetting/fatal.h"

#include "base/log/log.h"

namespace subset::internal {

void Fatal(const std::string& message, std::source_location where) { logging::FatalDepth(where, message); }

}  // namespace subset::internal
