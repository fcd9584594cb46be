// The ends of the process after a FATAL record (flush, then abort) and after
// an Exit record (status 1).
#pragma once

namespace logging {

// The exit flush, then SIGABRT to the calling thread. When the process
// survives the signal: the ERROR record "abortProcess returned unexpectedly:
// %v", the calling thread's stack on standard error, and status 2.
[[noreturn]] void FlushAndAbort();

// Ends the process with status 1; the exit hooks flush the logs.
[[noreturn]] void EndProcessAfterExit();

// The process-ending operations the runtime provides; the log's component init
// installs them. Until then the FATAL path flushes the log files directly and
// Exit calls std::exit. `exit` must not return; if it does, the process ends
// with the status anyway.
struct ProcessEnd {
  void (*flush_at_exit)() = nullptr;
  void (*exit)(int status) = nullptr;
};
void SetProcessEnd(ProcessEnd end);

}  // namespace logging
