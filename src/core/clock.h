// The process's view of time: the current time and waiting, both replaceable so
// tests run at once and never sleep for real seconds.
#pragma once

#include <chrono>

#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"

namespace core {

class Context;

using Time = std::chrono::system_clock::time_point;

// The current wall-clock time.
Replaceable<Time()>& NowOp();
inline Time Now() { return NowOp()(); }

// Waits for `d` or until `ctx` ends, whichever comes first; answers the
// context's error when it ended, nil otherwise. The default waits for real.
Replaceable<Error(const Context&, Duration)>& WaitOp();

}  // namespace core
