// Runs a child program (no shell) and returns everything it wrote to standard
// output and standard error, in the order written.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/replaceable.h"

namespace exec {

// What a child wrote, and why it failed (nil after exit status 0). The output is
// kept on failure too: callers report it.
struct Output {
  std::string bytes;
  core::Error error;
};

using Runner = Output(const std::string& program, const std::vector<std::string>& args);

// Logs the (never written) DEBUG line "Executing kernel-cmd" and runs through
// ExecCommand.
Output DoStdout(const std::string& program, const std::vector<std::string>& args);

// The runner DoStdout calls; replaceable for every caller at once.
core::Replaceable<Runner>& ExecCommand();

// The real runner: looks `program` up on PATH when it holds no "/", runs it with
// the process's environment and working directory and /dev/null as input.
Output CommandImp(const std::string& program, const std::vector<std::string>& args);

// Initialises `attr` so that a spawned child starts with the default SIGPIPE
// disposition whatever the spawning process ignores (the tool ignores it for
// itself). The caller destroys it with posix_spawnattr_destroy.
void InitDefaultPipeSignal(posix_spawnattr_t& attr);

}  // namespace exec
