// Process start-up and shut-down: Init (parse the command line, run the
// start-up hooks), the flush hooks with their bounded run, and the exit path.
#pragma once

#include <functional>
#include <future>
#include <source_location>
#include <string>
#include <vector>

#include "base/hooks/process_exit.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"

namespace velmor {

// The first call of the entry: parses the command line (a malformed one or a
// help switch ends the process with status 2) and runs every start-up hook
// once, in registration order. A second call is an unrecoverable failure.
void Init(int argc, char** argv);

// True once Init has begun (set before the command line is parsed).
bool Initialized();

// Adds a start-up hook. A hook registered after Init has run the list is
// never run.
void RegisterInit(std::function<void()> f, std::source_location caller = std::source_location::current());

// Adds the start of a background task that has nothing to do before the
// program's own work: `start` runs on the main thread once Init has run every
// start-up hook, after the hooks, in the order added; added later, it runs at
// once. A process that ends in a hook (--version) or never calls Init starts
// none of them.
void StartAfterInitHooks(std::function<void()> start);

// One registered start-up hook as tests see it: the component whose init
// registered it (empty when none was running) and the registering function.
struct RegisteredHook {
  std::string component;
  std::string caller;
};
// The start-up hooks waiting for Init, in the order Init will run them.
std::vector<RegisteredHook> RegisteredInitHooks();

// Adds a flush hook; may be called at any time, from any task.
void OnFlush(std::function<void()> f);

// Runs the flush hooks, last registered first, on the calling task.
void Flush();

// True while a flush run is in progress.
bool IsFlushing();

struct FlushOutcome {
  std::shared_future<void> done;  // ready when the worker has finished
  core::Error error;              // the timeout report; nil when in time
};
// Runs the flush hooks, last registered first, on a worker task and waits at
// most `timeout` for them. The error reports every run that did not call all
// hooks: a worker still busy at the bound, and also one that stopped at a late
// hook, skipped the rest and finished before the wait ended.
FlushOutcome FlushWithTimeout(core::Duration timeout);
// The wait of FlushWithTimeout: true when `done` became ready within
// `timeout`. Tests replace it to fix the order of worker and bound.
core::Replaceable<bool(const std::shared_future<void>& done, core::Duration timeout)>& FlushWaitOp();

// Delay of the one flush the start-up flusher runs (a wait on the process's
// clock, on a thread of its own, once Init has run every hook).
inline constexpr core::Duration kStartupFlushDelay = std::chrono::seconds(3);
// The bound of the exit flush.
inline constexpr core::Duration kExitFlushTimeout = std::chrono::seconds(10);
// The exit flush: FlushWithTimeout(kExitFlushTimeout), writing a returned
// error's text and a newline to standard error. The process log's exit
// function calls it.
void ExitFlush();

// The exit-function slot and process exit of the platform runtime.
using hooks::Exit;
using hooks::SetExitFunction;

// The usage record's start-up hook, run second among the start-up library's
// own hooks; the usage-record component fills it during its static
// initialisation. Empty by default.
core::Replaceable<void()>& UsageRecordInit();

// Brings up the start-up library (and the flag library it parses with).
void InitVelmor();

}  // namespace velmor
