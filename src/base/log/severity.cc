// Severity names, letters and parsing.
#include "base/log/severity.h"

#include <array>

#include "core/format.h"

namespace logging {
namespace {

// Converts severities to text and back through tables indexed by the enum's value, so both tables
// must keep the enum's order.
constexpr std::array<std::string_view, kNumSeverities> kNames = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr std::array<char, kNumSeverities> kLetters = {'I', 'W', 'E', 'F'};

// The enum's int8_t can hold values such as -1 or 7, which must not index the tables.
bool InRange(Severity s) { return static_cast<int>(s) >= 0 && static_cast<int>(s) < kNumSeverities; }

}  // namespace

std::string SeverityName(Severity s) {
  if (InRange(s)) return std::string(kNames[static_cast<int>(s)]);
  return core::Sprintf("Severity(%d)", static_cast<int>(s));
}

char SeverityLetter(Severity s) { return InRange(s) ? kLetters[static_cast<int>(s)] : '?'; }

core::Result<Severity> ParseSeverity(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    // Only ASCII letters change, whatever the locale, so "Warning" matches "WARNING".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (int i = 0; i < kNumSeverities; ++i) {
    if (upper == kNames[i]) return static_cast<Severity>(i);
  }
  return core::Errorf("logsink: invalid severity %q", upper);
}

}  // namespace logging
