// The locality library's logging front. Once process initialisation has begun
// its messages are ordinary process-log records attributed to the caller;
// before that, INFO and ERROR messages are kept in memory as finished lines and
// written to the process log by a start-up hook after the command line has
// been parsed. Verbose messages are never kept.
//
// The namespace is nested so that it does not merge with the process log's
// own `logging`.
#pragma once

#include <source_location>
#include <string>

#include "base/log/log.h"
#include "core/format.h"
#include "core/replaceable.h"

namespace machine_locality::logging {

// Whether process initialisation has begun (velmor::Initialized by default);
// tests replace it to stand before Init.
core::Replaceable<bool()>& InitializedOp();

namespace internal {
enum class Level { kInfo, kError };
// Appends one buffered line: the level name, its first letter, the local time,
// the caller's path and line and the message.
void Keep(Level level, const std::source_location& where, const std::string& message);
}  // namespace internal

template <typename... Args>
void Infof(::logging::FormatAt format, const Args&... args) {
  if (InitializedOp()()) {
    ::logging::InfoDepthf(::logging::Depth(format.where()), format.format(), args...);
    return;
  }
  internal::Keep(internal::Level::kInfo, format.where(), core::Sprintf(format.format(), args...));
}

template <typename... Args>
void Errorf(::logging::FormatAt format, const Args&... args) {
  if (InitializedOp()()) {
    ::logging::ErrorDepthf(::logging::Depth(format.where()), format.format(), args...);
    return;
  }
  internal::Keep(internal::Level::kError, format.where(), core::Sprintf(format.format(), args...));
}

// A verbose message at level 1 for the caller; dropped when that level is off.
template <typename... Args>
void Debugf(::logging::FormatAt format, const Args&... args) {
  ::logging::V(1, format.where()).InfoDepthf(::logging::Depth(format.where()), format.format(), args...);
}

// The start-up hook: writes every kept line, in order, as an INFO record
// "(pre velmor init logging) <line>" and empties the buffer.
void flushLogBuffer();

// Registers flushLogBuffer as a start-up hook.
void InitEarlyLog();

}  // namespace machine_locality::logging
