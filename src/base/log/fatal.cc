// Flush-and-abort and the Exit ending.
#include "base/log/fatal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log/file_sink.h"
#include "base/log/log.h"
#include "base/log/stack.h"
#include "base/log/write_all.h"

namespace logging {
namespace {

// Ends the process through two replaceable operations, a flush and an exit, kept in one static
// ProcessEnd. The defaults serve until SetProcessEnd is called, and both endings finish with _Exit
// in case the abort or the exit operation returns.
void FlushFilesDirectly() { (void)TheFileSink().Flush(); }

[[noreturn]] void StdExit(int status) { std::exit(status); }

ProcessEnd& End() {
  static ProcessEnd end{&FlushFilesDirectly, &StdExit};
  return end;
}

// Sends SIGABRT to the calling thread; answers why the thread still runs.
core::Error AbortProcess() {
  // pthread_kill returns the error number itself and does not set errno.
  const int rc = pthread_kill(pthread_self(), SIGABRT);
  if (rc != 0) return core::New(std::strerror(rc));
  return core::New("log: killed current thread with SIGABRT, but still running");
}

}  // namespace

void SetProcessEnd(ProcessEnd end) {
  // A null member keeps the operation already installed, so either can be replaced alone.
  if (end.flush_at_exit) End().flush_at_exit = end.flush_at_exit;
  if (end.exit) End().exit = end.exit;
}

void FlushAndAbort() {
  End().flush_at_exit();
  const core::Error err = AbortProcess();
  logging::Errorf("abortProcess returned unexpectedly: %v", err);
  (void)WriteAll(STDERR_FILENO, CallerText(0));
  // _Exit runs no atexit handlers and no static destructors.
  std::_Exit(2);
}

void EndProcessAfterExit() {
  End().exit(1);
  std::_Exit(1);
}

}  // namespace logging
