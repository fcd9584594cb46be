// Number and boolean parsing with the syntax and error texts of the flag values.
#include "base/flag/number_parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "core/format.h"

namespace flag {
namespace {

// Keeps the whole input, sign and prefix included, so the message quotes what the user typed and
// not the part left after stripping.
core::Error Fail(std::string_view func, std::string_view text, const core::Error& cause) {
  return core::Error(std::make_shared<NumError>(std::string(func), std::string(text), cause));
}

// Setting bit 0x20 folds ASCII capitals to small letters but also alters some other characters, so
// compare the result with letters and do not use it as text.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" passes. For "1__0" the second underscore finds saw
  // at '_' and the text is refused.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    // Letters a to f are digits just after a hex prefix. In a decimal text the 'e' of an exponent
    // is an ordinary character, so "1_e5" fails.
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A text that ends in an underscore is refused here.
  return saw != '_';
}

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (Lower(c) >= 'a' && Lower(c) <= 'z') return Lower(c) - 'a' + 10;
  // Larger than the highest base, 36, so the d >= base test in ParseMagnitude rejects the
  // character.
  return 99;
}

// Unsigned magnitude of `s` (no sign) in base `base`; 0 means "from the prefix".
struct Magnitude {
  uint64_t value = 0;
  enum { kOk, kSyntax, kRange } status = kOk;
};

// Expects the sign to be gone already; a '+' or '-' is a syntax error. On kRange the value
// returned is max, which the unsigned parser passes on.
Magnitude ParseMagnitude(std::string_view s, int base, uint64_t max) {
  Magnitude m;
  if (s.empty()) return {0, Magnitude::kSyntax};
  const std::string_view whole = s;
  const bool prefixed_base = base == 0;
  if (prefixed_base) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" falls through to base 8, where
      // 'x' is no digit, so it is a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero alone means octal: "017" gives 15. A single "0" leaves no digits to read
        // and gives 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  bool underscores = false;
  for (char c : s) {
    // Underscores are skipped just when the base comes from the prefix. With a fixed base they
    // reach DigitValue and are a syntax error.
    if (c == '_' && prefixed_base) {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return {0, Magnitude::kSyntax};
    if (m.value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return {max, Magnitude::kRange};
    }
    m.value = m.value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Checked on the text with its prefix still in place, because an underscore may directly follow
  // the prefix.
  if (underscores && !UnderscoresOK(whole)) return {0, Magnitude::kSyntax};
  return m;
}

Parsed<int64_t> ParseSigned(std::string_view func, std::string_view text, int base, int bits) {
  if (text.empty()) return {0, Fail(func, text, ErrSyntax())};
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // With 8 bits limit is 128, so a negative number may reach 128 in magnitude and a positive one
  // 127.
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  const Magnitude m = ParseMagnitude(digits, base, negative ? limit : limit - 1);
  switch (m.status) {
    case Magnitude::kSyntax:
      return {0, Fail(func, text, ErrSyntax())};
    case Magnitude::kRange:
      // A range error still carries the nearest bound: with 8 bits, "-200" gives -128 together
      // with the error.
      return {negative ? static_cast<int64_t>(-static_cast<__int128>(limit)) : static_cast<int64_t>(limit - 1),
              Fail(func, text, ErrRange())};
    case Magnitude::kOk:
      break;
  }
  // The wider type is needed for the lowest 64-bit number, whose magnitude 2^63 does not fit in
  // int64_t before it is negated.
  if (negative) return {static_cast<int64_t>(-static_cast<__int128>(m.value)), {}};
  return {static_cast<int64_t>(m.value), {}};
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Digits with single underscores between them, in the given digit class.
size_t ScanDigits(std::string_view s, size_t i, bool hex) {
  while (i < s.size() && ((hex ? IsHexDigit(s[i]) : IsDigit(s[i])) || s[i] == '_')) ++i;
  return i;
}

// True when `s` (without sign) has the syntax of a decimal or hexadecimal
// floating-point literal.
bool IsFloatLiteral(std::string_view s) {
  size_t i = 0;
  const bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  if (hex) i = 2;
  const size_t int_start = i;
  // Takes in runs of underscores as well; whether they are well placed is decided at the end of
  // the function.
  i = ScanDigits(s, i, hex);
  bool mantissa_digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    const size_t frac_start = ++i;
    i = ScanDigits(s, i, hex);
    mantissa_digits = mantissa_digits || i > frac_start;
  }
  // Digits on either side of the point are enough, so "1." and ".5" pass, but "." does not.
  if (!mantissa_digits) return false;
  const char exp_mark = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_mark) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == exp_start) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  // Anything left over is an error. An underscore in the exponent ends up here too, because the
  // exponent loop takes plain digits.
  if (i != s.size()) return false;
  return s.find('_') == std::string_view::npos || UnderscoresOK(s);
}

}  // namespace

// For example: strconv.ParseInt: parsing "x": invalid syntax.
std::string NumError::Message() const { return core::Sprintf("strconv.%s: parsing %q: %v", func_, num_, cause_); }

const core::Error& ErrSyntax() {
  static const core::Error* err = new core::Error(core::New("invalid syntax"));
  return *err;
}

const core::Error& ErrRange() {
  static const core::Error* err = new core::Error(core::New("value out of range"));
  return *err;
}

Parsed<bool> ParseBool(std::string_view text) {
  // The spellings are compared exactly, so mixed forms such as "tRUE" are a syntax error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return {true, {}};
  }
  for (auto f : kFalse) {
    if (text == f) return {false, {}};
  }
  return {false, Fail("ParseBool", text, ErrSyntax())};
}

// Base 0 lets the prefix decide, so "0x10" gives 16 and "010" gives 8. ParseDecimalInt reads "010"
// as 10.
Parsed<int64_t> ParseInt(std::string_view text) { return ParseSigned("ParseInt", text, 0, 64); }

// The parser name appears in the error text in place of this function's own.
Parsed<int64_t> ParseDecimalInt(std::string_view text, int bits, std::string_view parser) {
  if (bits < 1 || bits > 64) return {0, Fail(parser, text, core::Errorf("invalid bit size %d", bits))};
  return ParseSigned(parser, text, 10, bits);
}

Parsed<uint64_t> ParseUint(std::string_view text) { return ParseUint(text, 0); }

Parsed<uint64_t> ParseUint(std::string_view text, int base) {
  // Base 0 means that the prefix decides. The upper bound of 36 comes from the ten digits plus 26
  // letters.
  if (base != 0 && (base < 2 || base > 36)) return {0, Fail("ParseUint", text, core::Errorf("invalid base %d", base))};
  const Magnitude m = ParseMagnitude(text, base, std::numeric_limits<uint64_t>::max());
  switch (m.status) {
    case Magnitude::kSyntax:
      return {0, Fail("ParseUint", text, ErrSyntax())};
    case Magnitude::kRange:
      return {m.value, Fail("ParseUint", text, ErrRange())};
    case Magnitude::kOk:
      break;
  }
  return {m.value, {}};
}

Parsed<double> ParseFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // Handled before the literal check, which would refuse these words. The sign applies, so "-inf"
  // gives negative infinity.
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity")) {
    return {sign * std::numeric_limits<double>::infinity(), {}};
  }
  if (EqualsFold(body, "nan")) return {std::numeric_limits<double>::quiet_NaN(), {}};
  // Must come before strtod, which is called without an end pointer and would silently ignore
  // trailing characters.
  if (!IsFloatLiteral(body)) return {0, Fail("ParseFloat", text, ErrSyntax())};
  std::string digits;
  for (char c : body) {
    // strtod does not know underscores and would stop at the first one.
    if (c != '_') digits += c;
  }
  // strtod sets errno on failure but does not clear it on success, so an older ERANGE could
  // otherwise be taken for this call's.
  errno = 0;
  const double v = std::strtod(digits.c_str(), nullptr);
  // ERANGE can also mean a result too small to represent. Just the infinite case is an error, so
  // "1e400" fails while "1e-400" returns the tiny or zero result.
  if (errno == ERANGE && std::isinf(v)) return {sign * v, Fail("ParseFloat", text, ErrRange())};
  return {sign * v, {}};
}

}  // namespace flag
