// The flag values of the process log's own types: v, vmodule,
// log_backtrace_at and stderrthreshold.
#pragma once

#include <memory>

#include "base/flag/flag.h"

namespace logging {

std::unique_ptr<flag::Value> NewLevelValue();
std::unique_ptr<flag::Value> NewModuleValue();
std::unique_ptr<flag::Value> NewTraceLocationsValue();
std::unique_ptr<flag::Value> NewThresholdValue();

}  // namespace logging
