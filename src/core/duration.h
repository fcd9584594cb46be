// Duration text: "1h30m0s", "1.5ms", "100µs", "0s"; parsing of "300ms",
// "-1.5h", "2h45m" with the units ns, us, µs, μs, ms, s, m, h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
// Errors: time: invalid duration "x"; time: missing unit in duration "1";
// time: unknown unit "x" in duration "1x".
Result<Duration> ParseDuration(std::string_view text);
// Double-quoted text with every non-ASCII or control byte as \xNN, as the
// duration and time-zone errors quote it.
std::string QuoteForTimeError(std::string_view text);

}  // namespace core
