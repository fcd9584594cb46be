// Severities of the process log: INFO, WARNING, ERROR, FATAL, their names and
// header letters, and the parse of a severity name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace logging {

enum class Severity : int8_t { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

inline constexpr int kNumSeverities = 4;

// "INFO", "WARNING", "ERROR", "FATAL"; any other value "Severity(<n>)".
std::string SeverityName(Severity s);
// The header letter of a line: I, W, E or F ('?' outside 0-3).
char SeverityLetter(Severity s);

// Upper-cases `name` and matches it against the four names; the error is
// "logsink: invalid severity %q" with the upper-cased name.
core::Result<Severity> ParseSeverity(std::string_view name);

}  // namespace logging
