// File-change notification for single file paths, on inotify: content
// changes, close after write, attribute changes, and the file moved or
// removed. Events and errors are delivered from the watcher's own reader task,
// which waits so that destroying the watcher ends it at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace fswatch {

struct Event {
  std::string path;  // the watched path
  std::string op;    // readable operations, "WRITE|CLOSE_WRITE"
};

// Where a watcher delivers. `closed` is called once when the reader ends.
struct Sinks {
  std::function<void(Event)> event;
  std::function<void(core::Error)> error;
  std::function<void()> closed;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches `path` (the file itself, not its directory).
  virtual core::Error Add(const std::string& path) = 0;
  virtual core::Error Remove(const std::string& path) = 0;
};

using Factory = std::function<core::Result<std::unique_ptr<Watcher>>(Sinks)>;

// The inotify watcher with its reader task started.
core::Result<std::unique_ptr<Watcher>> NewInotifyWatcher(Sinks sinks);

}  // namespace fswatch
