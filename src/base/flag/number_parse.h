// Text-to-number and text-to-boolean parsers of the flag values. Like the
// platform parsers they name themselves in their errors and give back a value
// even on failure: 0 for bad syntax, the nearest bound for an out-of-range
// number.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace flag {

template <typename T>
struct Parsed {
  T value;
  core::Error error;
};

// "1", "t", "T", "TRUE", "true", "True" and their false forms.
Parsed<bool> ParseBool(std::string_view text);
// Base from the prefix (0x, 0o, 0b, leading 0, else decimal), single
// underscores between digits and after a prefix.
Parsed<int64_t> ParseInt(std::string_view text);
Parsed<uint64_t> ParseUint(std::string_view text);
// Base-10 integer of `bits` bits (no prefixes, no underscores); `parser`
// names the parser in the error.
Parsed<int64_t> ParseDecimalInt(std::string_view text, int bits, std::string_view parser = "ParseInt");
// Decimal or hexadecimal floating-point text, "inf", "infinity", "nan".
Parsed<double> ParseFloat(std::string_view text);

}  // namespace flag
