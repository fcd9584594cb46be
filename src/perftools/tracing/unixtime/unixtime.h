// Nano: a point in time as signed 64-bit nanoseconds since the Unix epoch, the
// unit of span start times and annotation timestamps. 0 means "no time set".
// The representable range is the epoch ± (2^63 − 1) ns, about ±292 years.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/duration.h"
#include "core/result.h"

namespace unixtime {

class Nano {
 public:
  constexpr Nano() = default;
  constexpr explicit Nano(int64_t ns) : ns_(ns) {}

  constexpr bool IsZero() const { return ns_ == 0; }
  // The point as seconds and a non-negative nanosecond part (floor division).
  timespec Time() const;
  // The local time: "2006-01-02 15:04:05.999999999 -0700 MST", with only the
  // fraction digits that are not trailing zeros.
  std::string String() const;

  // The count as a duration.
  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1'000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1'000'000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  // To a multiple of m; a non-positive m leaves the value unchanged. Round
  // takes halves away from zero; Truncate rounds toward zero.
  Nano Round(core::Duration m) const;
  Nano Truncate(core::Duration m) const;
  // The absolute value; the most negative value gives the largest one.
  Nano Abs() const;

  friend constexpr bool operator==(Nano, Nano) = default;

 private:
  int64_t ns_ = 0;
};

// The time's nanoseconds since the epoch, or the error "time is outside the
// range 1970-01-01±292 years" (always the same error value, ErrOutOfRange)
// before epoch − 2^63 ns or after epoch + (2^63 − 1) ns.
core::Result<Nano> ToNano(const timespec& t);
core::Result<Nano> ToNano(core::Time t);
const core::Error& ErrOutOfRange();

// Computes the range limits.
void InitUnixtime();

}  // namespace unixtime
