// Reports of text-format parses that met the debug-output marker, written to
// the local system log by a short-lived task of their own, so the parse never
// waits for the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace prototextreporting {

// Priority of a report record: facility auth, severity notice.
inline constexpr int kReportPriority = 37;

// A connection to the system log over a local datagram socket, writing one
// record per Write with priority kReportPriority and the given tag.
class SyslogWriter {
 public:
  SyslogWriter(std::string path, core::UniqueFd fd, std::string tag)
      : path_(std::move(path)), fd_(std::move(fd)), tag_(std::move(tag)) {}
  // Writes `text` as one record; a failed write is tried once more on a new
  // connection to the same path.
  core::Error Write(std::string_view text);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  core::UniqueFd fd_;
  std::string tag_;
};

// The first of `paths` that accepts a datagram connection, tagged with the
// program's first command-line argument; "cannot connect to the syslog
// server" when none does.
core::Result<SyslogWriter> connectSyslogServer(const std::vector<std::string>& paths);

// One record as the system log reads it: "<priority>Mmm _d hh:mm:ss tag[pid]: "
// then `text`, and a newline unless `text` ends with one. The time is local.
std::string SyslogRecord(int priority, core::Time when, std::string_view tag, int64_t pid, std::string_view text);

// The report: the marker text, then language, the parsed type (mt), the type
// holding the marked field (it), the field name (fn) and the stack (st).
std::string ReportText(std::string_view top_type, std::string_view inner_type, std::string_view field,
                       std::string_view stack);

// Takes the caller's stack now, then connects, writes the report and closes
// on a task of its own; every failure is dropped silently.
void ReportStackTrace(const std::vector<std::string>& paths, std::string_view top_type, std::string_view inner_type,
                      std::string_view field);

// How a report task is started: by default on a detached thread, which never
// holds up the process's exit. Tests run the task where they choose.
core::Replaceable<void(std::function<void()>)>& StartTaskOp();

}  // namespace prototextreporting
