// The platform's plain diagnostic logger: one line on standard error prefixed
// with the local date and time ("2026/12/11 19:30:05 text").
#pragma once

#include <string_view>

#include "core/replaceable.h"

namespace hooks {

// Writes `line` (a newline is added when missing) with the time prefix.
void StdLogPrint(std::string_view line);

// The sink the lines go to; tests replace it to capture them.
core::Replaceable<void(std::string_view)>& StdLogSink();

}  // namespace hooks
