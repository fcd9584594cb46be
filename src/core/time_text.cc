/*
 * Splits an instant into whole seconds, shown in local time, and a leftover fraction, then joins
 * the pieces.
 */
#include "core/time_text.h"

#include <time.h>

#include <chrono>
#include <ctime>

#include "core/format.h"

namespace core {

std::string TimeText(Time t) {
  const auto since = t.time_since_epoch();
  // Rounds down, so the fraction is never negative: -0.25 s becomes -1 s plus 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t whole = seconds.count();
  std::tm local{};
  localtime_r(&whole, &local);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                            local.tm_hour, local.tm_min, local.tm_sec);
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  if (nanos != 0) {
    std::string fraction = Sprintf("%09d", nanos);
    // 500000000 becomes "5"; a nonzero value always keeps a digit.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  const long offsetMinutes = local.tm_gmtoff / 60;
  // The sign is printed separately: -210 minutes gives -0330.
  const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  out += Sprintf(" %c%02d%02d %s", offsetMinutes < 0 ? '-' : '+', absMinutes / 60, absMinutes % 60,
                 local.tm_zone != nullptr ? local.tm_zone : "");
  return out;
}

}  // namespace core
