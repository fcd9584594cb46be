// The health of one client channel: the error that keeps it from working (none
// when healthy) and the notification queues of its watchers, told of every
// change without waiting. The RPC core's client channel sets it; users read
// it and wait for changes through `Watcher`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/bounded_queue.h"
#include "core/error.h"

namespace health {

// A watcher's notification queue: the health value only offers `true` to it,
// and a notification the queue cannot take at once is dropped.
using Queue = core::BoundedQueue<bool>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The current error; nil when healthy.
  virtual core::Error Err() const = 0;
  // Adds one watch of `queue` and gives the function that ends it.
  virtual std::function<void()> Watch(std::shared_ptr<Queue> queue) = 0;
};

// A default-made value is healthy and has no watchers. Its stop functions
// must not outlive it.
class Health final : public Watcher {
 public:
  // The current error, read under the lock (the `Health` operation; a C++
  // member cannot carry its class's name).
  core::Error Err() const override;

  // Counts one more watch of `queue`; watching a queue twice needs two stops.
  // A stop reads the count: at or below 0 it writes the ERROR record "unwatch
  // of non-watched channel"; a count of 1 removes the queue, any other count
  // is lowered by one (so an extra stop keeps the queue in the table with a
  // negative count, and later changes are still offered to it).
  std::function<void()> Watch(std::shared_ptr<Queue> queue) override;

  // Stores `err` unless it is identical to the current one (the same error
  // object, or two status errors of equal space, code and message; nil and
  // nil), then offers true to every queue, without waiting, under the lock.
  void SetHealth(core::Error err);

  // True when some queue has a count above 0.
  bool Active() const;

 private:
  struct Entry {
    std::shared_ptr<Queue> queue;
    int64_t count = 0;
  };
  void unwatch(const std::shared_ptr<Queue>& queue);

  mutable std::mutex mu_;
  core::Error err_;
  std::unique_ptr<std::map<const Queue*, Entry>> watching_;  // made on the first watch
};

}  // namespace health
