// The operating system's identifier of a thread.
#pragma once

#include <cstdint>

namespace core {

// The kernel's thread ID of the calling thread (the process ID for the main
// thread), read once per thread.
int64_t ThreadId();

}  // namespace core
