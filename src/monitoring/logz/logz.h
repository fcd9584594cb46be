// Event logs of long-lived objects (an RPC client connection, say): a title,
// the creation time and stack, and a bounded list of time-stamped events, some
// marked as errors. Logs are grouped in families by name; the /logz debug page
// counts them per family and error age and lists a family's logs.
//
//   logz::Trace* t = logz::New("rpc.client", "conn to backend");
//   t->Printf("dialing %s", addr);
//   t->Errorf("dial failed: %v", err);
//   t->Finish();  // t must not be used afterwards
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "core/format.h"

namespace help {
struct Request;
struct Response;
}  // namespace help

namespace logz {

// The event-log interface. Printf and Errorf attribute their process-log
// records to their caller.
class Trace {
 public:
  virtual ~Trace() = default;

  // Adds an error event: also written to the process log as an ERROR record.
  template <typename... Args>
  void Errorf(logging::FormatAt format, const Args&... args) {
    const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};
    ErrorfArgs(format.where(), format.format(), std::span<const core::FormatArg>(list, sizeof...(Args)));
  }
  // Ends the log. With logz_debug_use_after_finish on, a second Finish or an
  // event added afterwards ends the process.
  virtual void Finish() = 0;
  // Adds an event: written to the process log at verbosity 2 only.
  template <typename... Args>
  void Printf(logging::FormatAt format, const Args&... args) {
    const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};
    PrintfArgs(format.where(), format.format(), std::span<const core::FormatArg>(list, sizeof...(Args)));
  }

  virtual void ErrorfArgs(const std::source_location& caller, std::string_view format,
                          std::span<const core::FormatArg> args) = 0;
  virtual void PrintfArgs(const std::source_location& caller, std::string_view format,
                          std::span<const core::FormatArg> args) = 0;
};

// A new event log of `family` titled `title`, started now, holding its
// creator's stack; it is listed in its family until Finish.
Trace* New(std::string family, std::string title);

// The /logz page.
void HandleLogz(help::Response& response, const help::Request& request);

// Parses the page template, registers /logz with its help entry and declares
// logz_debug_use_after_finish.
void InitLogz();

}  // namespace logz
