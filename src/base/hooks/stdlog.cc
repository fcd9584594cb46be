// The plain diagnostic logger: local date and time, then the text.
#include "base/hooks/stdlog.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/clock.h"
#include "core/format.h"

namespace hooks {

// Prefixes diagnostic text with the local time and hands each finished line, newline included, to
// a replaceable sink that defaults to standard error.
core::Replaceable<void(std::string_view)>& StdLogSink() {
  static auto* sink = new core::Replaceable<void(std::string_view)>([](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
  return *sink;
}

void StdLogPrint(std::string_view line) {
  const std::time_t now = std::chrono::system_clock::to_time_t(core::Now());
  std::tm local{};
  localtime_r(&now, &local);
  // The tm fields count years from 1900 and months from 0, so 126 and 11 print as 2026/12.
  std::string text = core::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  text += line;
  // Emptiness is tested first because back() needs a character.
  if (line.empty() || line.back() != '\n') text += '\n';
  StdLogSink()(text);
}

}  // namespace hooks
