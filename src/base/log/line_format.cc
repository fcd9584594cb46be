// Line header digits, message formatting and the cut of over-long lines.
#include "base/log/line_format.h"

#include <time.h>

#include <chrono>
#include <cstdint>

namespace logging {
namespace {

constexpr int kThreadColumns = 7;
constexpr int kMicrosDigits = 6;

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The decimal digits of `v` right-aligned in `width` columns of `pad`; all
// digits when there are more than `width`.
void AppendPadded(std::string& out, int64_t v, int width, char pad) {
  char digits[24];
  int n = 0;
  const bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) digits[n++] = '-';
  for (int i = n; i < width; ++i) out.push_back(pad);
  while (n > 0) out.push_back(digits[--n]);
}

// Local broken-down time of one second, cached per thread: localtime_r is the
// costliest step of a header and most records share their second.
const struct tm& LocalTime(int64_t seconds) {
  thread_local int64_t cached_second = INT64_MIN;
  thread_local struct tm cached{};
  if (seconds != cached_second) {
    const time_t t = static_cast<time_t>(seconds);
    localtime_r(&t, &cached);
    cached_second = seconds;
  }
  return cached;
}

// Where the caller's message ends in `format`: before the stack a record
// carries (its last value), else at the end.
size_t MessageEnd(std::string_view format, std::span<const core::FormatArg> args) {
  const bool with_stack = !args.empty() && args.back().own_text() && format.ends_with(kStackSuffix);
  return with_stack ? format.size() - kStackSuffix.size() : format.size();
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendHeader(std::string& out, const Meta& meta) {
  using std::chrono::duration_cast;
  const int64_t nanos = duration_cast<std::chrono::nanoseconds>(meta.time.time_since_epoch()).count();
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t seconds = nanos / kNanosPerSecond;
  int64_t within = nanos % kNanosPerSecond;
  if (within < 0) {
    within += kNanosPerSecond;
    --seconds;
  }
  const struct tm& tm = LocalTime(seconds);
  out.push_back(SeverityLetter(meta.severity));
  AppendTwoDigits(out, tm.tm_mon + 1);
  AppendTwoDigits(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
  out.push_back('.');
  AppendPadded(out, within / 1000, kMicrosDigits, '0');
  out.push_back(' ');
  AppendPadded(out, meta.thread, kThreadColumns, ' ');
  out.push_back(' ');
  out.append(BaseName(meta.file));
  out.push_back(':');
  AppendPadded(out, meta.line, 0, ' ');
  out.append("] ");
}

void FormatLine(std::string& out, const Meta& meta, std::string_view format,
                std::span<const core::FormatArg> args) {
  out.clear();
  AppendHeader(out, meta);
  if (args.empty() && format.find('%') == std::string_view::npos) {
    out.append(format);
  } else {
    // Values may be outside text: escaped, so no line begins with it.
    out.append(core::FormatRecordMessage(format, args, MessageEnd(format, args)));
  }
  if (out.size() > kMaxLineBytes) {
    out.resize(kMaxLineBytes);
    out.push_back('\n');
  } else if (out.back() != '\n') {
    out.push_back('\n');
  }
}

}  // namespace logging
