// Nano's conversions and duration operations.
#include "perftools/tracing/unixtime/unixtime.h"

#include <limits>

#include "core/component.h"
#include "core/format.h"
#include "core/time_text.h"

namespace unixtime {
namespace {

// Converts between second-and-nanosecond times and a signed 64-bit nanosecond count, and rounds,
// truncates and scales that count. Going out, split floors the count into a timespec; coming in,
// both ToNano overloads meet in the timespec one, which checks against the two limits that
// InitUnixtime computes. Those limits start as zeros, so until it has run only the epoch itself
// converts. Round and Abs clamp at the ends of the range instead of overflowing.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The earliest and latest representable times, set by the component's init.
timespec minNanoTime;
timespec maxNanoTime;

timespec split(int64_t ns) {
  int64_t sec = ns / kSecond;
  int64_t nsec = ns % kSecond;
  // Division truncates toward zero, so a negative count can leave a negative remainder, and one
  // second is borrowed to lift it. For -1 the pair 0 and -1 becomes -1 and 999,999,999.
  if (nsec < 0) {
    nsec += kSecond;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

// Whether 2x < y for non-negative y (unsigned, so 2x cannot overflow).
bool lessThanHalf(int64_t x, int64_t y) { return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y); }

double inUnits(int64_t ns, int64_t unit) {
  // Splitting off the whole units first keeps fraction bits that converting a large count to
  // double in one step could lose. 90 s in minutes is 1 + 0.5.
  return static_cast<double>(ns / unit) + static_cast<double>(ns % unit) / static_cast<double>(unit);
}

}  // namespace

const core::Error& ErrOutOfRange() {
  // Never freed, so the reference stays valid during shutdown.
  static const auto* err = new core::Error(core::New("time is outside the range 1970-01-01±292 years"));
  return *err;
}

timespec Nano::Time() const { return split(ns_); }

std::string Nano::String() const { return core::TimeText(core::Time(std::chrono::nanoseconds(ns_))); }

double Nano::Seconds() const { return inUnits(ns_, kSecond); }
double Nano::Minutes() const { return inUnits(ns_, kMinute); }
double Nano::Hours() const { return inUnits(ns_, kHour); }

Nano Nano::Truncate(core::Duration m) const {
  const int64_t mc = m.count();
  if (mc <= 0) return *this;
  return Nano(ns_ - ns_ % mc);
}

Nano Nano::Round(core::Duration m) const {
  const int64_t mc = m.count();
  if (mc <= 0) return *this;
  int64_t r = ns_ % mc;
  if (ns_ < 0) {
    // The remainder has the sign of ns_, so it is flipped to a magnitude. For -1500 and 1000, r is
    // 500, not below half, so another 500 is subtracted to give -2000.
    r = -r;
    if (lessThanHalf(r, mc)) return Nano(ns_ + r);
    if (int64_t d1 = 0; !__builtin_sub_overflow(ns_, mc - r, &d1)) return Nano(d1);
    return Nano(kMin);
  }
  if (lessThanHalf(r, mc)) return Nano(ns_ - r);
  if (int64_t d1 = 0; !__builtin_add_overflow(ns_, mc - r, &d1)) return Nano(d1);
  return Nano(kMax);
}

Nano Nano::Abs() const {
  if (ns_ >= 0) return *this;
  // Negating kMin would overflow.
  if (ns_ == kMin) return Nano(kMax);
  return Nano(-ns_);
}

core::Result<Nano> ToNano(const timespec& t) {
  // The time normalised so that its nanosecond part lies in [0, 1e9).
  const __int128 total = static_cast<__int128>(t.tv_sec) * kSecond + t.tv_nsec;
  // Even the limits need 128 bits: kMin splits into second -9,223,372,037, which times 1e9 is
  // already below the 64-bit minimum.
  const __int128 lo = static_cast<__int128>(minNanoTime.tv_sec) * kSecond + minNanoTime.tv_nsec;
  const __int128 hi = static_cast<__int128>(maxNanoTime.tv_sec) * kSecond + maxNanoTime.tv_nsec;
  if (total < lo || total > hi) return ErrOutOfRange();
  return Nano(static_cast<int64_t>(total));
}

core::Result<Nano> ToNano(core::Time t) {
  return ToNano(split(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

void InitUnixtime() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/unixtime") {
    // The epoch shifted by the extremes of a signed 64-bit nanosecond count.
    minNanoTime = split(kMin);
    maxNanoTime = split(kMax);
    ErrOutOfRange();
  };
}

}  // namespace unixtime
