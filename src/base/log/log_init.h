// The process log's component init: process facts, flags, environment
// variables, sinks, the flush task, the exit function and the start-up hook.
#pragma once

namespace logging {

void InitLog();

}  // namespace logging
