// The standard-logger bridge.
#include "base/log/standard_logger.h"

#include <string>

#include "base/flag/number_parse.h"
#include "base/hooks/process_exit.h"
#include "base/log/dispatch.h"
#include "base/log/line_format.h"
#include "core/format.h"

namespace logging {
namespace {

// Turns plain text lines into log records of one fixed severity. Print builds a line and hands it
// to Write, which splits it at its first two colons into file, line number and message. A line
// that does not split is still logged, with the fault named in its message.
constexpr int kLineNumberBits = 64;

}  // namespace

void StandardLogger::Print(std::string_view message, std::source_location where) {
  std::string line = core::Sprintf("%s:%d: %s", BaseName(where.file_name()), where.line(), message);
  if (line.back() != '\n') line.push_back('\n');
  Write(line);
}

size_t StandardLogger::Write(std::string_view written) {
  // The line's own terminator; the record adds its own.
  const std::string_view line =
      !written.empty() && written.back() == '\n' ? written.substr(0, written.size() - 1) : written;
  Meta meta;
  std::string message;
  const size_t c1 = line.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
  // Text must follow the second colon, which keeps c2 + 2 within the line: in "a.cc:12: hi" c1 is
  // 4, c2 is 7 and the message starts at 9.
  if (c2 != std::string_view::npos && c1 > 0 && c2 + 1 < line.size()) {
    meta.file = line.substr(0, c1);
    message = std::string(line.substr(c2 + 2));  // after ": "
    const auto number = flag::ParseDecimalInt(line.substr(c1 + 1, c2 - c1 - 1), kLineNumberBits);
    if (number.error) {
      // The whole line replaces the message, so the text that failed to parse stays visible in the
      // record.
      message = core::Sprintf("bad line number: %s", line);
      meta.line = 1;
    } else {
      meta.line = static_cast<int>(number.value);
    }
  } else {
    meta.file = kUnknownFile;
    meta.line = 1;
    message = core::Sprintf("bad log format: %s", line);
  }
  const core::FormatArg args[] = {core::FormatArg(message)};
  // Passing the message as an argument of "%s" keeps a percent sign in it from being read as a
  // format.
  RecordAt(meta, severity_, false, "%s", args);
  // Counts the stripped newline too, so the full input is reported as taken.
  return written.size();
}

std::unique_ptr<StandardLogger> NewStandardLogger(std::string_view severity_name) {
  auto s = ParseSeverity(severity_name);
  if (!s.ok()) hooks::Panic(core::Sprintf("log.NewStandardLogger(%q): %v", severity_name, s.error()));
  return std::make_unique<StandardLogger>(*s);
}

}  // namespace logging
