// The fourteen-digit UTC time "YYYYMMDDhhmmss", read into a time that keeps
// seconds and nanoseconds apart, so every year from 0000 to 9999 is exact.
#pragma once

#include <time.h>

#include <string_view>

#include "core/result.h"

namespace core {

// Exactly fourteen ASCII digits, read as UTC in the proleptic Gregorian
// calendar: year 0000 to 9999, a month and day that exist, hour 00 to 23,
// minute and second 00 to 59. The nanoseconds are 0. Any other text is an
// error quoting it.
Result<timespec> ParseUtcTime14(std::string_view text);

}  // namespace core
