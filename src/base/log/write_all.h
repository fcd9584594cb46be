// Writing a whole text to a file descriptor, as the sinks and the exit
// notices do.
#pragma once

#include <string_view>

#include "core/error.h"

namespace logging {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
core::Error WriteAll(int fd, std::string_view data);

}  // namespace logging
