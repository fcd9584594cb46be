// The one entry for text-format parses in the process: every parse counts,
// and a parse of text that carries the debug-output marker (a field name
// followed by ": \t ", or by " \t " where no colon follows) is reported to the
// system log at most once every 5 seconds per configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace google::protobuf {
class Message;
namespace io {
class ErrorCollector;
}
}  // namespace google::protobuf

namespace prototextdetection {

class Config {
 public:
  explicit Config(std::vector<std::string> syslog_paths) : SyslogPaths(std::move(syslog_paths)) {}

  // Parses made with this configuration.
  std::atomic<int64_t> parsingCounter{0};
  // The system log's local sockets, tried in order.
  const std::vector<std::string> SyslogPaths;

  // Counts the marker; reports it (with the stack of the calling task) unless
  // a report was made less than 5 seconds ago.
  void ReportSilentMarker(std::string_view top_type, std::string_view inner_type, std::string_view field);

  // Markers met so far.
  int64_t silentMarkerCounter() const;

 private:
  mutable std::mutex mu_;
  int64_t silentMarkerCounter_ = 0;   // guarded by mu_
  core::Time nextSyslogReporting_{};  // guarded by mu_; the zero time at first
};

// The process-wide configuration: "/dev/log", "/var/run/syslog", "/var/run/log".
Config& GlobalConfig();

struct ParseOptions {
  Config* config = nullptr;  // null: GlobalConfig()
  int recursion_limit = 100;
  bool allow_unknown_fields = false;
  // Receives the parser's errors; null leaves them to the library.
  google::protobuf::io::ErrorCollector* errors = nullptr;
};

// Counts the parse, parses `text` into `message` with the library's
// text-format parser and reports every marker the text carries. The result
// is the library's; the marker scan never changes it.
bool ParseText(std::string_view text, google::protobuf::Message* message, const ParseOptions& options = {});

}  // namespace prototextdetection
