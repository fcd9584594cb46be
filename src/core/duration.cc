// Duration text form and parser.
#include "core/duration.h"

#include <cstdint>

#include "core/utf8.h"

namespace core {
namespace {

// Work is done in nanoseconds, so a second is 10^9. The limit below, 2^63, is the magnitude of
// INT64_MIN and one more than INT64_MAX.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Writes the fraction of v / 10^prec, without trailing zeros (and without the
// point when the fraction is zero), in front of `tail`; returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come off lowest first, and `print` stays set from the first nonzero one, so only
    // trailing zeros vanish: 1500 with prec 3 gives ".5" and returns 1, while 1001 keeps its inner
    // zeros as ".001".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN valid: its magnitude 2^63 does not fit
  // int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    // Below one second the largest unit with a nonzero whole part is used, and `prec` is its power
    // of ten in nanoseconds.
    if (u < 1000) { prec = 0; out = "ns"; }
    else if (u < 1000'000) { prec = 3; out = "\xC2\xB5s"; }
    else { prec = 6; out = "ms"; }
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // The text is built from right to left. For 90 minutes u is 5400 here: "0s", then 90 minutes
    // give "30m", then "1h". Lower units stay even when zero ("1h0m0s"), and hours are not split
    // into days.
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string QuoteForTimeError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r >= 0x80 || r < ' ') {
      for (size_t j = 0; j < w; ++j) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed
        // and index outside kHex.
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    } else {
      if (r == '"' || r == '\\') out += '\\';
      out += static_cast<char>(r);
    }
    i += w;
  }
  out += '"';
  return out;
}

// Sums an unsigned magnitude and applies the sign last, since INT64_MIN has no positive
// counterpart.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return New("time: invalid duration " + QuoteForTimeError(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero may stand without a unit, also as "+0" or "-0", as the sign is already removed.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // Each pass takes one number with its unit; units may come in any order and repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 + 9 still fits in uint64_t. A v of exactly 2^63
      // passes, as "-9223372036854775808ns" needs it.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Excess fraction digits are consumed but ignored, not refused; f and scale stop together,
        // so their quotient stays right.
        if (f > (kLimit - 1) / 10) { overflow = true; continue; }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) { overflow = true; continue; }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // The unit runs up to the next digit or point, so "1.2.3s" also ends here: nothing stands
    // between "2" and the second point.
    if (k == 0) return New("time: missing unit in duration " + QuoteForTimeError(orig));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000'000;
    else if (unit_text == "s") unit = kSecond;
    else if (unit_text == "m") unit = 60 * kSecond;
    else if (unit_text == "h") unit = 3600 * kSecond;
    else {
      return New("time: unknown unit " + QuoteForTimeError(unit_text) + " in duration " +
                 QuoteForTimeError(orig));
    }
    // Dividing the limit avoids a wrapping product: for hours it allows 2562047, so "3000000h"
    // fails.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10: 5 * 360'000'000'000 ns adds half an hour. The cast drops
      // any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // A total of 2^63 is valid only as a negative value, so this check must follow the sign branch.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace core
