// How the subsetting packages end the process on a broken caller invariant.
#pragma once

#include <string>

namespace subset::internal {

// Writes a FATAL record with `message` and ends the process.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace subset::internal
