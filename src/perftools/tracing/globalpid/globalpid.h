// The process identifier: a 64-bit number, never 0, that tells this process
// apart from every other process on every host. Stamped on trace records and
// on the process-information record. Computed on the first Get, which must
// come after velmor::Init has begun (from a start-up hook or later).
#pragma once

#include <time.h>

#include <cstdint>
#include <string_view>

namespace globalpid {

// The identifier; the process ends with a FATAL record when velmor::Init has
// not begun or the host name cannot be read.
uint64_t Get();

// The identifier of a process with this host name, current time and process
// ID: the seeded 64-bit hash of the host name with the third word of
// mix64(seconds, pid, nanoseconds) as seed. May be 0 (Get then retries).
uint64_t compute(std::string_view hostname, const timespec& now, uint64_t pid);

void InitGlobalpid();

}  // namespace globalpid
