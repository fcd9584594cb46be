// UTC offset and abbreviation of a named time zone at a given time, read from
// the system's zone database (TZif files), without touching the process's own
// local zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace build {

struct ZoneOffset {
  int32_t seconds_east = 0;
  std::string abbreviation;
};

// The offset of zone `name` (e.g. "America/Los_Angeles") at `unix_seconds`;
// none when the zone's data cannot be read.
std::optional<ZoneOffset> LookupZone(std::string_view name, int64_t unix_seconds);

}  // namespace build
