// Exit-time flushing with its bounds and the waiting notices.
#include "base/log/exit_flush.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/hooks/process_exit.h"
#include "base/log/file_sink.h"
#include "base/log/stack.h"
#include "base/log/write_all.h"
#include "base/velmor/init.h"
#include "core/context.h"
#include "core/format.h"

namespace logging {
namespace {

// Runs the exit flush once, whichever of the two entry points comes first. Both compete for one
// token in the shared state; the winner registers the file flush, runs velmor's exit flush and
// then completes the future. A loser in FlushAtExit returns at once. A loser in
// FlushVelmorExitFunction waits up to 15 s for the future and, once it is ready, 15 s more, so up
// to about 30 s.
constexpr core::Duration kWaitForPreviousFlush = std::chrono::seconds(15);
// Where a user reports a lost crash record: the project's own issue tracker.
constexpr std::string_view kIssuePage = "the prendix issue tracker";

struct ExitFlushState {
  std::atomic<bool> called{false};  // the token: the first exit flush takes it
  std::promise<void> done_promise;
  // Must stay below done_promise, as members are initialised in declaration order; shared so that
  // several late callers can wait.
  std::shared_future<void> done = done_promise.get_future().share();
};

ExitFlushState& State() {
  static auto* state = new ExitFlushState();
  return *state;
}

// exchange returns the old value: false for the first caller, which gets the token, and true for
// later ones.
bool TakeToken() { return !State().called.exchange(true); }

void ExitFlush0() {
  velmor::OnFlush([] { (void)TheFileSink().Flush(); });
  velmor::ExitFlush();
  // Set by the token's holder alone, since a second set_value would throw.
  State().done_promise.set_value();
}

void Stderr(const std::string& text) { (void)WriteAll(STDERR_FILENO, text); }

}  // namespace

void FlushVelmorExitFunction() {
  if (TakeToken()) {
    ExitFlush0();
    return;
  }
  Stderr(core::Sprintf("Waiting %v on a previous flush to finish, caller:\n%s\n", kWaitForPreviousFlush,
                       CallerText(0)));
  if (State().done.wait_for(kWaitForPreviousFlush) != std::future_status::ready) {
    Stderr(core::Sprintf(
        "Gave up waiting for previous flush to finish, crash information may be lacking, please report at %s\n",
        kIssuePage));
    return;
  }
  Stderr(core::Sprintf(
      "Done waiting for flushing to finish in another call, waiting another %v to allow the first call to execute "
      "crash reporting (quillet) and exit with the original exit code\n",
      kWaitForPreviousFlush));
  (void)core::Context::Background().Wait(kWaitForPreviousFlush);
}

void FlushAtExit() {
  // Tested before the token, so a FATAL record from inside a flush hook does not use the token up.
  if (velmor::IsFlushing()) return;
  if (TakeToken()) ExitFlush0();
}

void InstallExitFunction() {
  if (hooks::HasExitFunction()) hooks::Panic("VelmorRegisterExitFunction called more than once");
  hooks::SetExitFunction(FlushVelmorExitFunction);
  hooks::AddExitHook(FlushVelmorExitFunction);
}

}  // namespace logging
