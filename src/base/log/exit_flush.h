// The flush of the log files at process exit: the process's exit function
// (run once on every exit and on an unrecoverable failure) and the flush of
// the FATAL path.
#pragma once

namespace logging {

// The exit function: the first caller runs the exit flush; a later caller
// waits at most 15 s for it, telling so on standard error.
void FlushVelmorExitFunction();

// The FATAL path's flush: returns at once when a flush run is in progress (a
// FATAL record from inside a flush hook) or an exit flush has started.
void FlushAtExit();

// Installs the exit function in the runtime's slot and as an exit hook.
void InstallExitFunction();

}  // namespace logging
