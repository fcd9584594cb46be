// A readable stack trace of the calling task, for failure reports and for the
// registration records of flush hooks.
#pragma once

#include <string>

namespace hooks {

// A header line naming the calling task, then one line per frame.
std::string CurrentStackText();

}  // namespace hooks
