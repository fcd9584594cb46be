// The standard-error threshold value.
#include "base/log/threshold.h"

#include <atomic>

#include "base/flag/number_parse.h"
#include "core/format.h"

namespace logging {
namespace {

// Holds the lowest severity sent to standard error as one atomic number, so threads can read and
// change it without a lock. Text is parsed and checked in full before anything is stored, so bad
// input leaves the old threshold in place.
constexpr int kSeverityBits = 32;

std::atomic<int8_t>& Threshold() {
  static std::atomic<int8_t> threshold{static_cast<int8_t>(Severity::kError)};
  return threshold;
}

}  // namespace

core::Result<Severity> ParseThreshold(std::string_view text) {
  auto named = ParseSeverity(text);
  if (named.ok()) return *named;
  // Parsed wider than the int8_t that stores it, so 256 reaches the range check as 256 instead of
  // wrapping to 0.
  const auto number = flag::ParseDecimalInt(text, kSeverityBits);
  if (number.error) return number.error;
  if (number.value < 0 || number.value >= kNumSeverities) {
    return core::Errorf("Severity %d out of range (min %d, max %d).", number.value, 0, kNumSeverities - 1);
  }
  return static_cast<Severity>(number.value);
}

core::Error SetStderrThreshold(std::string_view text) {
  auto s = ParseThreshold(text);
  if (!s.ok()) return s.error();
  SetStderrThreshold(*s);
  return {};
}

void SetStderrThreshold(Severity s) { Threshold().store(static_cast<int8_t>(s)); }

// No other data depends on this value, so relaxed order is enough.
Severity StderrThreshold() { return static_cast<Severity>(Threshold().load(std::memory_order_relaxed)); }

std::string StderrThresholdText() { return core::Sprintf("%d", static_cast<int>(StderrThreshold())); }

}  // namespace logging
