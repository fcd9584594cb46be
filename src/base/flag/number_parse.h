// Text-to-number and text-to-boolean parsers of the flag values. Like the
// platform parsers they name themselves in their errors and give back a value
// even on failure: 0 for bad syntax, the nearest bound for an out-of-range
// number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace flag {

// The error of a failed parse: "strconv.<parser>: parsing <quoted text>:
// <cause>". The cause is ErrSyntax(), ErrRange(), or an error whose text
// begins "invalid bit size " or "invalid base " for a parser called with an
// impossible size or base.
class NumError : public core::ErrorRep {
 public:
  NumError(std::string func, std::string num, core::Error cause)
      : func_(std::move(func)), num_(std::move(num)), cause_(std::move(cause)) {}
  std::string Message() const override;
  core::Error Unwrap() const override { return cause_; }

  const std::string& func() const { return func_; }
  const std::string& num() const { return num_; }
  const core::Error& cause() const { return cause_; }

 private:
  std::string func_, num_;
  core::Error cause_;
};

// "invalid syntax": the text is not a number (or boolean) of the parser's form.
const core::Error& ErrSyntax();
// "value out of range": the number does not fit the parser's type.
const core::Error& ErrRange();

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
// The same in the given base (2 to 36): no prefix, no sign, no underscores,
// letters in either case; base 0 is the form above. Any other base is refused
// with the cause "invalid base <base>".
Parsed<uint64_t> ParseUint(std::string_view text, int base);
// Base-10 integer of `bits` bits (no prefixes, no underscores); `parser`
// names the parser in the error. A size outside 1 to 64 is refused with the
// cause "invalid bit size <bits>".
Parsed<int64_t> ParseDecimalInt(std::string_view text, int bits, std::string_view parser = "ParseInt");
// Decimal or hexadecimal floating-point text, "inf", "infinity", "nan".
Parsed<double> ParseFloat(std::string_view text);

}  // namespace flag
