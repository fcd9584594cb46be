// The formatter: verb parsing, per-kind rendering, quoting and float text.
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/duration.h"
#include "core/utf8.h"

namespace core {
namespace {

// The largest width or precision taken from a "*" argument.
constexpr long long kMaxStarValue = 1000000;

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Pads `body` to the spec's width. Zero padding goes after a sign or a "0x"
// prefix of length `prefix_len` when `zero_ok`.
void Pad(std::string& out, const FormatSpec& spec, std::string_view body, bool zero_ok = false,
         size_t prefix_len = 0) {
  // No width: nothing to count (most arguments, and long texts among them).
  if (spec.width <= 0) {
    out += body;
    return;
  }
  size_t width = static_cast<size_t>(spec.width);
  // Width counts characters, not bytes, so text outside ASCII still lines up.
  size_t len = Utf8Count(body);
  if (len >= width) {
    out += body;
    return;
  }
  size_t fill = width - len;
  // The minus flag is tested first and so wins over zero: padding on the right is made of blanks.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && zero_ok) {
    // Zeros go between the prefix and the digits. For -42 with "%#08x" the body "-0x2a" has a
    // prefix of 3 and needs 3 more characters, which gives "-0x0002a".
    out += body.substr(0, prefix_len);
    out.append(fill, '0');
    out += body.substr(prefix_len);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Digits(unsigned long long v, int base, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  // The loop below yields no digit for zero. For other values it collects digits from the lowest
  // up, and the return reverses them.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(digits[v % base]);
    v /= base;
  }
  return std::string(s.rbegin(), s.rend());
}

void AppendInteger(std::string& out, const FormatSpec& spec, bool negative, unsigned long long mag) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (spec.verb) {
    case 'x': base = 16; if (spec.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (spec.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (spec.sharp) prefix = "0"; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits = Digits(mag, base, upper);
  // For integers the precision is a minimum digit count: 7 with "%.3d" gives "007". Zero with
  // precision 0 prints no digit at all, though a sign and padding may remain.
  if (spec.precision >= 0) {
    if (spec.precision == 0 && mag == 0) digits.clear();
    if (static_cast<int>(digits.size()) < spec.precision) digits.insert(0, spec.precision - digits.size(), '0');
  }
  // The leading zero that '#' asks for is already there, from the value 0 or from the precision,
  // so a second one is not added.
  if (base == 8 && spec.verb == 'o' && spec.sharp && !digits.empty() && digits[0] == '0') prefix.clear();
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  std::string body = sign + prefix + digits;
  // A given precision turns zero padding off, since it has already settled the number of digits.
  // The sign and the base prefix together stay in front of any zeros.
  Pad(out, spec, body, spec.precision < 0, sign.size() + prefix.size());
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  std::string s = "'";
  // AppendRuneQuoted escapes neither kind of quote, so the one that delimits a character literal
  // is escaped here.
  if (r == '\'') {
    s += "\\'";
  } else if (r == '"') {
    s += '"';
  } else {
    AppendRuneQuoted(s, r, ascii_only);
  }
  s += '\'';
  return s;
}

// Formats a float with `verb` ('e', 'f', 'g' or their capitals) and precision
// (-1: shortest): "NaN", "+Inf", "-Inf" for the special values, a two-digit
// minimum exponent, and the shortest round-trip digits when no precision is given.
std::string FloatText(double v, char verb, int precision, bool sharp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Setting bit 0x20 turns an ASCII capital into its small letter; a difference from `verb` then
  // means that a capital was asked for.
  char lower = static_cast<char>(verb | 0x20);
  bool upper = verb != lower;
  std::string s;
  if (precision < 0) {
    // Shortest digits: take them from the scientific form, then lay out.
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // value. For 1234.5 it writes "1.2345e+03", which is split into the digits "12345" and the
    // exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    bool neg = sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    int nd = static_cast<int>(digits.size());
    // For 'g' the exponent decides: 0.0001 (exponent -4) and 100000 (exponent 5) are written out,
    // while 0.00001 becomes "1e-05" and 1000000 becomes "1e+06".
    bool use_exp;
    if (lower == 'e') use_exp = true;
    else if (lower == 'f') use_exp = false;
    else use_exp = exp < -4 || exp >= 6;  // shortest %g decides with precision 6
    if (neg) s += '-';
    if (use_exp) {
      s += digits[0];
      if (nd > 1 || sharp) { s += '.'; s += digits.substr(1); }
      s += upper ? 'E' : 'e';
      s += exp < 0 ? '-' : '+';
      int ae = exp < 0 ? -exp : exp;
      if (ae < 10) s += '0';
      s += std::to_string(ae);
    } else if (exp < 0) {
      s += "0.";
      // The zeros between the point and the first digit: 0.05 has the digit "5" and exponent -2,
      // so one zero goes in.
      s.append(-exp - 1, '0');
      s += digits;
    } else if (exp + 1 >= nd) {
      // All digits lie before the point, and zeros fill up to the units: 1200 has the digits "12"
      // and exponent 3, so two zeros follow.
      s += digits;
      s.append(exp + 1 - nd, '0');
      if (sharp) s += '.';
    } else {
      // The point falls inside the digits, after exp + 1 of them: "12345" with exponent 3 becomes
      // "1234.5".
      s += digits.substr(0, exp + 1);
      s += '.';
      s += digits.substr(exp + 1);
    }
    return s;
  }
  char fmt[16];
  // Builds a printf format such as "%.3f" or "%#.3f". A precision parsed by FormatAll has at most
  // seven digits, so the text fits in fmt.
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sharp ? "#" : "", precision, verb);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  s.assign(buf, n > 0 ? std::min<size_t>(n, sizeof buf - 1) : 0);
  return s;
}

void AppendFloat(std::string& out, const FormatSpec& spec, double v) {
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  int precision = spec.precision;
  // 'v' uses the shortest digits even when a precision was written. 'e' and 'f' without one fall
  // back to 6, and 'g' without one stays at -1, which means shortest too.
  if (spec.verb == 'v') precision = -1;
  else if (precision < 0 && (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F')) precision = 6;
  std::string body = FloatText(v, verb, precision, spec.sharp);
  // FloatText writes no plus sign for finite values, so the flags add it here. NaN takes no sign
  // from either branch.
  if (body[0] != '-' && body[0] != '+' && std::isfinite(v)) {
    if (spec.plus) body.insert(0, "+");
    else if (spec.space) body.insert(0, " ");
  } else if (body == "+Inf" && !spec.plus) {
    body = spec.space ? " Inf" : "+Inf";
  }
  bool finite = std::isfinite(v);
  // Infinities and NaN are padded with blanks, because zeros would make them look like numbers.
  // For finite values the leading sign or blank stays before the zeros: -1.5 with "%06.1f" gives
  // "-001.5".
  Pad(out, spec, body, finite, (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0);
}

void AppendHexBytes(std::string& out, const FormatSpec& spec, std::string_view s) {
  bool upper = spec.verb == 'X';
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string body;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) body += ' ';
    // With '#' alone one prefix covers the whole text; with the space flag too, each byte gets its
    // own. "hi" gives "0x6869" with "%#x" and "0x68 0x69" with "% #x".
    if (spec.sharp && (spec.space || i == 0)) body += upper ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(s[i]);
    body += digits[c >> 4];
    body += digits[c & 15];
  }
  Pad(out, spec, body);
}

bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backquoted literal has no escapes, so a backquote inside would end it and a control
      // character would stand raw. Tab is the one control allowed; a line feed sends the text to
      // Quote instead.
      if (c == '`' || c == 0x7f || (c < ' ' && c != '\t')) return false;
      ++i;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    // Width 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text takes three bytes
    // and passes.
    if (r == kRuneError && w == 1) return false;
    if (r == 0xFEFF) return false;
    i += w;
  }
  return true;
}

void AppendString(std::string& out, const FormatSpec& spec, std::string_view s) {
  if (spec.precision >= 0) {
    // Precision counts characters, not bytes.
    size_t i = 0;
    for (int n = 0; n < spec.precision && i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
    s = s.substr(0, i);
  }
  switch (spec.verb) {
    case 'v':
    case 's':
      Pad(out, spec, s);
      return;
    case 'q':
      if (spec.sharp && CanBackquote(s)) {
        Pad(out, spec, "`" + std::string(s) + "`");
      } else {
        // The plus flag asks for ASCII output, with every other character escaped.
        Pad(out, spec, Quote(s, spec.plus));
      }
      return;
    case 'x':
    case 'X':
      AppendHexBytes(out, spec, s);
      return;
    default:
      break;
  }
}

bool StringVerb(char v) { return v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X'; }

}  // namespace

// Writes one character as it stands inside quotes. Quote marks are left to the callers, Quote and
// QuoteRune, because which one needs escaping depends on the delimiter.
void AppendRuneQuoted(std::string& out, char32_t r, bool ascii_only) {
  // Handled before the printable test, which a backslash would pass unescaped.
  if (r == '\\') {
    out += "\\\\";
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintableRune(r)) : IsPrintableRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kHexLower[r >> 4];
    out += kHexLower[r & 15];
    return;
  }
  // Surrogates and values past the last code point are not characters, so they are written as the
  // replacement character's escape. Their former value is lost.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  int n = r < 0x10000 ? 4 : 8;
  out += n == 4 ? "\\u" : "\\U";
  for (int shift = (n - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 15];
}

std::string Quote(std::string_view text, bool ascii_only) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [r, w] = DecodeRune(text.substr(i));
    // A byte that is not UTF-8 is written by its own value, such as "\xff", so different bad bytes
    // stay distinguishable instead of all becoming U+FFFD.
    if (r == kRuneError && w == 1) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 15];
    } else if (r == '"') {
      out += "\\\"";
    } else {
      AppendRuneQuoted(out, r, ascii_only);
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string FormatFloatShortest(double v) { return FloatText(v, 'g', -1, false); }

void FormatArg::AppendStringer(std::string& out, const FormatSpec& spec, const std::string& text) {
  // A verb that does not suit text is reported in the output along with the text, as in
  // "%!d(object=abc)", so the content is not lost.
  if (StringVerb(spec.verb)) {
    AppendString(out, spec, text);
  } else {
    out += "%!";
    out += spec.verb;
    out += "(object=" + text + ")";
  }
}

void FormatArg::AppendBad(std::string& out, const FormatSpec& spec) const {
  out += "%!";
  out += spec.verb;
  out += '(';
  // A nil argument is written without a type name; other kinds show the type and then the value
  // under a default spec, free of the width and flags that came with the bad verb.
  if (kind_ == Kind::kNil) {
    out += "<nil>";
  } else {
    out += type_;
    out += '=';
    FormatSpec plain;
    Append(out, plain);
  }
  out += ')';
}

// Supplies the number for a "*" width or precision. An unsigned value above INT32_MAX is refused,
// as is any kind that is not an integer, and FormatAll then writes its BADWIDTH or BADPREC mark.
bool FormatArg::AsInt(long long& v) const {
  if (kind_ == Kind::kInt) { v = u_.i; return true; }
  if (kind_ == Kind::kUint && u_.u <= static_cast<unsigned long long>(INT32_MAX)) {
    v = static_cast<long long>(u_.u);
    return true;
  }
  return false;
}

void FormatArg::Append(std::string& out, const FormatSpec& spec) const {
  const char verb = spec.verb;
  // Comes before the switch, so 'T' names the type of an argument of any kind without formatting
  // its value.
  if (verb == 'T') {
    Pad(out, spec, kind_ == Kind::kNil ? "<nil>" : std::string(type_));
    return;
  }
  switch (kind_) {
    case Kind::kNil:
      if (verb == 'v') Pad(out, spec, "<nil>");
      else AppendBad(out, spec);
      return;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') Pad(out, spec, u_.b ? "true" : "false");
      else AppendBad(out, spec);
      return;
    case Kind::kInt:
    case Kind::kUint: {
      bool neg = kind_ == Kind::kInt && u_.i < 0;
      // The negation is done on the unsigned type, because the smallest long long has no positive
      // counterpart: -9223372036854775808 gives the magnitude 9223372036854775808 without
      // overflow.
      unsigned long long mag = kind_ == Kind::kUint ? u_.u
                               : neg ? 0ULL - static_cast<unsigned long long>(u_.i)
                                     : static_cast<unsigned long long>(u_.i);
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b': {
          FormatSpec s = spec;
          if (verb == 'v') s.verb = 'd';
          // An unsigned value under "%#v" is shown in hex, and the sharp flag carried along adds
          // the prefix: 10 gives "0xa".
          if (verb == 'v' && spec.sharp && kind_ == Kind::kUint) { s.verb = 'x'; }
          AppendInteger(out, s, neg, mag);
          return;
        }
        case 'c': {
          std::string body;
          AppendUtf8(body, static_cast<char32_t>(mag));
          Pad(out, spec, body);
          return;
        }
        case 'q':
          Pad(out, spec, QuoteRune(static_cast<char32_t>(mag), spec.plus));
          return;
        case 'U': {
          std::string body = "U+" + Digits(mag, 16, true);
          // At least four hex digits: 'A' starts as "U+41", four characters long, and two zeros
          // inserted after the "U+" make "U+0041".
          if (body.size() < 6) body.insert(2, 6 - body.size(), '0');
          Pad(out, spec, body);
          return;
        }
        default:
          AppendBad(out, spec);
          return;
      }
    }
    case Kind::kFloat:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          AppendFloat(out, spec, u_.f);
          return;
        default:
          AppendBad(out, spec);
          return;
      }
    case Kind::kString:
      if (StringVerb(verb)) AppendString(out, spec, s_);
      else AppendBad(out, spec);
      return;
    case Kind::kError:
      if (StringVerb(verb) || verb == 'w') {
        FormatSpec s = spec;
        // The cause has already been collected by FormatAll; what remains of %w here is the
        // error's text.
        if (verb == 'w') s.verb = 'v';
        AppendString(out, s, err_->Message());
      } else {
        AppendBad(out, spec);
      }
      return;
    case Kind::kPointer:
      if (verb == 'p' || verb == 'v') {
        std::string body = u_.p ? "0x" + Digits(reinterpret_cast<uintptr_t>(u_.p), 16, false) : "<nil>";
        // A null pointer reads "<nil>" under 'v' but stays a number under 'p'.
        if (verb == 'p' && !u_.p) body = "0x0";
        Pad(out, spec, body);
      } else if (verb == 'x' || verb == 'X' || verb == 'd') {
        AppendInteger(out, spec, false, reinterpret_cast<uintptr_t>(u_.p));
      } else {
        AppendBad(out, spec);
      }
      return;
    case Kind::kDuration:
      if (verb == 'v' || verb == 's' || verb == 'q') {
        std::string text = FormatDuration(std::chrono::nanoseconds(u_.i));
        FormatSpec s = spec;
        AppendString(out, s, text);
      } else if (verb == 'd' || verb == 'x' || verb == 'X') {
        bool neg = u_.i < 0;
        AppendInteger(out, spec, neg, neg ? 0ULL - static_cast<unsigned long long>(u_.i) : u_.i);
      } else {
        AppendBad(out, spec);
      }
      return;
    case Kind::kList: {
      out += '[';
      FormatSpec item = spec;
      bool first = true;
      for (const FormatArg& a : *list_) {
        if (!first) out += ' ';
        first = false;
        // Each element gets the full spec, so width and flags apply to the elements and not to the
        // list: 1 and 2 with "%3d" give "[  1   2]".
        a.Append(out, item);
      }
      out += ']';
      return;
    }
    case Kind::kCustom:
      fn_(obj_, out, spec);
      return;
  }
}

namespace {

// How FormatAll treats the text of its arguments.
enum class Escaping {
  kNone,            // as it stands
  kAll,             // every control character escaped
  kKeepLineFeeds,   // escaped, line feeds kept (the terminal)
};

// Declared early because AppendArg calls it. The definition sits in a later unnamed namespace
// block, which is the same namespace within one source file.
void AppendEscaped(std::string& out, std::string_view text, bool keep_line_feeds);

// One argument as `spec` asks, escaped by the outside-text rule unless
// `escaping` is kNone. Answers whether the argument's own text ended with a
// line feed that was written as an escape.
bool AppendArg(std::string& out, const FormatArg& arg, const FormatSpec& spec, Escaping escaping) {
  // An argument marked as own text is exempt from escaping in every mode.
  if (escaping == Escaping::kNone || arg.own_text()) {
    arg.Append(out, spec);
    return false;
  }
  // Rendered into a string of its own first, so that escaping touches this argument and not the
  // output already written.
  std::string text;
  arg.Append(text, spec);
  AppendEscaped(out, text, /*keep_line_feeds=*/escaping == Escaping::kKeepLineFeeds);
  return escaping == Escaping::kAll && text.ends_with('\n');
}

// Formats `format` with `args`. When `message_end` is given (with
// Escaping::kAll), the message is the part of `format` before it: when its
// last piece is a value whose text ends with a line feed, that one line feed
// is written as it stands (it ends the record); every other one stays an
// escape.
std::string FormatAll(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* wrapped,
                      Escaping escaping, size_t message_end = std::string_view::npos) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  // Where the output ended after a value whose line feed was escaped.
  size_t escaped_line_feed_end = std::string::npos;
  auto keep_final_line_feed = [&] {
    // The recorded position equals the output's size only when nothing was written after the
    // value, so a line feed further back is left as an escape.
    if (escaped_line_feed_end != out.size()) return;
    out.resize(out.size() - 2);  // the escape "\\n"
    out.push_back('\n');
  };
  auto append_arg = [&](const FormatArg& arg, const FormatSpec& spec) {
    escaped_line_feed_end = AppendArg(out, arg, spec, escaping) ? out.size() : std::string::npos;
  };
  while (i < n) {
    // Past the start, i stands right after a verb here, so it meets message_end only if the
    // message closes with a directive. When literal text follows the last value, i jumps over
    // message_end and the escape stays.
    if (i == message_end) keep_final_line_feed();
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    // Flags.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    auto read_number = [&](int& field) {
      if (i < n && format[i] == '*') {
        ++i;
        // Taken from an argument: bounded like a written number, so that one
        // call cannot ask for gigabytes of padding. A negative width pads on
        // the right; a negative precision counts as none.
        const bool is_width = &field == &spec.width;
        long long v = 0;
        if (next < args.size() && args[next].AsInt(v) && v >= -kMaxStarValue && v <= kMaxStarValue) {
          if (is_width) {
            if (v < 0) spec.minus = true;
            field = static_cast<int>(v < 0 ? -v : v);
          } else {
            field = v < 0 ? -1 : static_cast<int>(v);
          }
        } else {
          out += is_width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        }
        // The argument is used up even when it was refused, so the verbs that follow still match
        // their own arguments.
        ++next;
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          // Stops growing once it has seven digits, which keeps v from overflowing, while the
          // remaining digits are still consumed and not taken for the verb.
          if (v < 1000000) v = v * 10 + (format[i] - '0');
          ++i;
        }
        field = v;
      }
    };
    read_number(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A point with no number after it means precision 0, not "none given".
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb_rune, w] = DecodeRune(format.substr(i));
    i += w;
    // Takes no argument, and any flags or width before the second percent sign are ignored.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    // A verb outside ASCII does not fit in the char field. The '?' matches no verb in Append's
    // built-in kinds, so those report it as bad.
    spec.verb = verb_rune < 0x80 ? static_cast<char>(verb_rune) : '?';
    if (next >= args.size()) {
      out += "%!";
      AppendUtf8(out, verb_rune);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (spec.verb == 'w') {
      // Accepted only if the caller collects causes and the argument is an error. Otherwise the
      // mismatch is shown in the text, with the value still readable.
      if (wrapped && arg.kind() == FormatArg::Kind::kError) {
        wrapped->push_back(*arg.error());
        append_arg(arg, spec);
      } else {
        // %w outside Errorf, or with something that is not an error.
        out += "%!w(";
        if (arg.kind() == FormatArg::Kind::kNil) {
          out += "<nil>";
        } else {
          out += arg.type_name();
          out += '=';
          append_arg(arg, FormatSpec{});
        }
        out += ')';
      }
      continue;
    }
    append_arg(arg, spec);
  }
  // A message that runs to the end of the format is not caught inside the loop, which stops at n.
  // Leftover arguments rule the raw line feed out, because the EXTRA note would follow it.
  if (message_end >= n && message_end != std::string_view::npos && next >= args.size()) keep_final_line_feed();
  if (next < args.size()) {
    out += "%!(EXTRA ";
    // Arguments that no verb consumed are listed rather than dropped, so a mismatch between format
    // and call shows in the output.
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name();
      out += '=';
      AppendArg(out, args[k], FormatSpec{}, escaping);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* wrapped) {
  return FormatAll(format, args, wrapped, Escaping::kNone);
}

std::string FormatArgsEscaped(std::string_view format, std::span<const FormatArg> args) {
  // No list for causes is passed here, so a %w is written as a mismatch; the same holds for the
  // record and terminal variants.
  return FormatAll(format, args, nullptr, Escaping::kAll);
}

std::string FormatRecordMessage(std::string_view format, std::span<const FormatArg> args, size_t message_end) {
  return FormatAll(format, args, nullptr, Escaping::kAll, message_end);
}

std::string FormatArgsForTerminal(std::string_view format, std::span<const FormatArg> args) {
  return FormatAll(format, args, nullptr, Escaping::kKeepLineFeeds);
}

void AppendEscapedControls(std::string& out, std::string_view text) { AppendEscaped(out, text, false); }

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, /*keep_line_feeds=*/true);
  return out;
}

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool keep_line_feeds) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\t') {
      out += '\t';
      ++i;
      continue;
    }
    if (c < 0x80) {  // a C0 control or DEL
      if (c == '\n') {
        out += keep_line_feeds ? "\n" : "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += "\\x";
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
      }
      ++i;
      continue;
    }
    // From here the bytes are 0x80 or above. Valid characters past the C1 range are copied whole,
    // so ordinary non-ASCII text stays readable.
    auto [r, w] = DecodeRune(text.substr(i));
    if (r == kRuneError && w == 1) {  // not UTF-8
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 15];
    } else if (r <= 0x9f) {  // a C1 control
      out += "\\u00";
      out += kHexLower[r >> 4];
      out += kHexLower[r & 15];
    } else {
      out += text.substr(i, w);
    }
    i += w;
  }
}

}  // namespace

std::string CutQuoted(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // A character the limit falls inside goes whole: the cut moves back to its
  // first byte. Bytes that are not UTF-8 are cut where the limit falls.
  size_t start = limit;
  // Continuation bytes have the form 10xxxxxx and a character has at most three of them, so three
  // steps back are enough to reach its first byte.
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  // The cut moves only if the character really crosses the limit. An "a" followed by the two-byte
  // "é" with limit 2 steps back to 1, where 1 + 2 > 2, and gives "a...". The dots come on top of
  // the limit.
  const size_t cut = start + DecodeRune(text.substr(start)).second > limit ? start : limit;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControls(out, text);
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::vector<Error> wrapped;
  std::string message = FormatArgs(format, args, &wrapped);
  // Every %w adds its text to the message, but only the first becomes the cause that Is and As can
  // reach. With none, the result is a plain error with a nil cause.
  return Wrap(std::move(message), wrapped.empty() ? Error() : wrapped.front());
}

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r <= 0x9f) return false;  // C1 controls
  struct Range { char32_t lo, hi; };
  // Separators other than the ASCII blank, format characters, private use and
  // non-characters: not printable.
  static constexpr Range kNotPrintable[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
      {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // The last two code points of each plane are non-characters, such as U+1FFFE and U+1FFFF;
  // masking off the plane and the lowest bit catches both at once.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return r <= 0x10FFFF;
}

}  // namespace core
