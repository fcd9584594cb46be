// Set and String of the value kinds.
#include "base/flag/values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/flag/number_parse.h"
#include "core/format.h"

namespace flag {
namespace {

// Shortest round-trip digits in the exponent form "1.5e-05" when the decimal
// exponent is below -4 or at least 6, plain "0.5" / "123456" otherwise.
std::string FormatFloatG(double v) {
  // NaN has to be caught before the digit search, as it equals nothing and would never meet the
  // break; infinity prints without the exponent that is read below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  constexpr int kMaxDigits = 17;
  char buf[64];
  int precision = 1;
  // Adds one significant digit each round until the text reads back as the same double; 17 digits
  // are enough for that, so the loop leaves by the break.
  for (; precision <= kMaxDigits; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // buf holds d.ddde±XX with the shortest digits.
  std::string text = buf;
  const size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  constexpr int kMinPlainExponent = -4;
  constexpr int kMaxPlainExponent = 5;
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) {
    std::string mantissa = text.substr(0, e);
    const char sign = exponent < 0 ? '-' : '+';
    return core::Sprintf("%se%c%02d", mantissa, sign, std::abs(exponent));
  }
  // For 0.00015, precision 2 and exponent -4 give 2 - 1 + 4 = 5 decimals; for 100, precision 1 and
  // exponent 2 give -2, raised to 0.
  const int decimals = std::max(0, precision - 1 - exponent);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

core::Error BoolValue::Set(std::string_view text) {
  auto [v, err] = ParseBool(text);
  var_ = v;
  return err;
}

core::Error IntValue::Set(std::string_view text) {
  auto [v, err] = ParseInt(text);
  // Stored even when the parse fails, so a refused text still replaces the old value:
  // 9223372036854775808 leaves the largest int64_t.
  var_ = v;
  return err;
}

core::Error UintValue::Set(std::string_view text) {
  auto [v, err] = ParseUint(text);
  var_ = v;
  return err;
}

core::Error Float64Value::Set(std::string_view text) {
  auto [v, err] = ParseFloat(text);
  var_ = v;
  return err;
}

std::string Float64Value::String() const { return FormatFloatG(var_); }

core::Error DurationValue::Set(std::string_view text) {
  auto parsed = core::ParseDuration(text);
  var_ = parsed.ok() ? *parsed : core::Duration::zero();
  return parsed.error();
}

core::Error StringListValue::Set(std::string_view text) {
  // The pieces replace the whole earlier list. Empty pieces are kept: "a,,b" gives three, and an
  // empty text gives one empty string, not an empty list.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  var_ = std::move(parts);
  return {};
}

std::string StringListValue::String() const {
  std::string text;
  for (size_t i = 0; i < var_.size(); ++i) {
    if (i > 0) text += ',';
    text += var_[i];
  }
  return text;
}

}  // namespace flag
