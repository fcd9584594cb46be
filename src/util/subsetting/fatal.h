// How the subsetting packages end the process on a broken caller invariant.
#pragma once

#include <source_location>
#include <string>

namespace subset::internal {

// Writes a FATAL record with `message`, attributed to the caller, through the
// process log, which ends the process.
[[noreturn]] void Fatal(const std::string& message, std::source_location where = std::source_location::current());

}  // namespace subset::internal
