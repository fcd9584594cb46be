// The platform runtime's exit points: the exit-function slot run once on an
// unrecoverable failure, the exit hooks run once on every process exit, and
// the two ways to end the process (a status, or an unrecoverable failure).
#pragma once

#include <functional>
#include <string_view>

namespace hooks {

// Fills the exit-function slot (the process log does so during its static
// initialisation). Run at most once per process, by Panic.
void SetExitFunction(std::function<void()> fn);
bool HasExitFunction();

// Adds a hook run once on every process exit, whatever the status: Exit and a
// normal return from main. Hooks run last added first.
void AddExitHook(std::function<void()> fn);

// Runs the exit hooks, flushes the standard streams and ends the process.
[[noreturn]] void Exit(int status);

// An unrecoverable failure: runs the exit function (at most once per process),
// writes "panic: <text>" and the calling task's stack to standard error and
// ends the process with status 2. An exception that escapes any thread ends
// the process here too (the terminate handler, installed during static
// initialisation), with the exception's type and text.
[[noreturn]] void Panic(std::string_view text);

}  // namespace hooks
