// An instant as the runtime's texts show it: local date and time, the
// fraction of a second without trailing zeros (none when whole), the numeric
// zone offset and the zone name: "2025-01-31 14:05:09.5 +0100 CET".
#pragma once

#include <string>

#include "core/clock.h"

namespace core {

std::string TimeText(Time t);

}  // namespace core
