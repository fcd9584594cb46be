// Runs a child program (no shell) and returns its answer (what it wrote to
// standard output) and, apart, what it wrote to standard error: notices and
// messages that must never be read as part of the answer.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/replaceable.h"

namespace exec {

// The most of a child's standard output that is read as its answer. The
// answers asked for are a project ID or a list of some hundred location names
// (a few KiB); an output past this is no such answer, and reading it whole
// would let a runaway child fill the tool's memory.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// The most of a child's standard error that is kept for the log and for the
// error of a failed run: whole messages and notices fit many times over, and
// a child that floods it fills neither memory nor the log file. The rest is
// read and dropped, its size noted.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 10;

// What a child wrote, and why it failed (nil after exit status 0). The output is
// kept on failure too: callers report it.
struct Output {
  // Standard output: the answer.
  std::string bytes;
  core::Error error;
  // Standard error, at most kMaxMessageBytes of it (a note of how much more
  // was dropped follows).
  std::string stderr_text;
};

// The error of a child whose standard output passed kMaxAnswerBytes; nothing of
// that output is kept.
const core::Error& ErrAnswerTooLong();

// The error of a failed run with what the child said about it: "<error>:
// <message>", the message being its standard error (its standard output when
// it wrote nothing there) without the line ends that close it. The error
// alone when it said nothing, or when its answer was too long to read (what
// it said then is no message about a failure). Nil after a successful run.
// The message is the child's own text: whoever shows it escapes it.
core::Error ErrorWithMessage(const Output& out);

using Runner = Output(const std::string& program, const std::vector<std::string>& args);

// Logs the (never written) DEBUG line "Executing kernel-cmd", runs through
// ExecCommand, and logs what the child wrote to standard error (INFO
// "Kernel-cmd wrote to standard error"), escaped as every log value is.
Output DoStdout(const std::string& program, const std::vector<std::string>& args);

// The runner DoStdout calls; replaceable for every caller at once.
core::Replaceable<Runner>& ExecCommand();

// The real runner: looks `program` up on PATH when it holds no "/", runs it with
// the process's environment and working directory and /dev/null as input, and
// reads its standard output and standard error side by side until both end.
Output CommandImp(const std::string& program, const std::vector<std::string>& args);

// Initialises `attr` so that a spawned child starts with the default SIGPIPE
// disposition whatever the spawning process ignores (the tool ignores it for
// itself). The caller destroys it with posix_spawnattr_destroy.
void InitDefaultPipeSignal(posix_spawnattr_t& attr);

}  // namespace exec
