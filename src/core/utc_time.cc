// The fourteen-digit UTC time. The day arithmetic is the calendar types': the
// C library's conversions would move 30 February to 1 March.
#include "core/utc_time.h"

#include <chrono>
#include <cstdint>

#include "core/format.h"

namespace core {
namespace {

constexpr size_t kDigits = 14;

// The decimal value of text[at, at + n); the digits are checked already.
int DigitsAt(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

Result<timespec> ParseUtcTime14(std::string_view text) {
  const auto invalid = [text] {
    return Errorf("invalid UTC time %q: want an existing date and time as YYYYMMDDhhmmss", text);
  };
  if (text.size() != kDigits) return invalid();
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
  }
  const std::chrono::year_month_day date{std::chrono::year{DigitsAt(text, 0, 4)},
                                         std::chrono::month{static_cast<unsigned>(DigitsAt(text, 4, 2))},
                                         std::chrono::day{static_cast<unsigned>(DigitsAt(text, 6, 2))}};
  const int hour = DigitsAt(text, 8, 2);
  const int minute = DigitsAt(text, 10, 2);
  const int second = DigitsAt(text, 12, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid();
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  timespec out{};
  out.tv_sec = days * 86400 + hour * 3600 + minute * 60 + second;
  out.tv_nsec = 0;
  return out;
}

}  // namespace core
