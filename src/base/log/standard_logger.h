// The bridge from a plain line logger into the process log: lines of the form
// "file:line: message" become records of one severity at that file and line.
#pragma once

#include <memory>
#include <source_location>
#include <string_view>

#include "base/log/severity.h"

namespace logging {

class StandardLogger {
 public:
  explicit StandardLogger(Severity severity) : severity_(severity) {}

  // Writes `message` as the line logger would: prefixed with the caller's
  // file base name, ":", the line and ": ", ending in a newline.
  void Print(std::string_view message, std::source_location where = std::source_location::current());
  // Takes one produced line ("file:line: message\n") into the process log.
  // Lines not of that form are logged at "???" line 1 as "bad log format: %s".
  size_t Write(std::string_view line);

 private:
  Severity severity_;
};

// A logger whose lines go into the process log at the severity named by
// `severity_name` (any case). An unknown name is an unrecoverable failure
// "log.NewStandardLogger(%q): %v".
std::unique_ptr<StandardLogger> NewStandardLogger(std::string_view severity_name);

}  // namespace logging
