// A coarse process-wide clock whose ticks drive the reloads of every
// refreshing cache. One task waits for the ticker; a tick sets the clock's
// time and calls every subscriber under the clock's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/duration.h"
#include "core/shared_value.h"

namespace slowclock {

class SlowClock;

class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<SlowClock> clock, uint64_t id) : clock_(std::move(clock)), id_(id) {}
  uint64_t id() const { return id_; }
  // Removes the subscriber; a removed or unknown one is no error.
  void Cancel() const;

 private:
  std::shared_ptr<SlowClock> clock_;
  uint64_t id_ = 0;
};

class SlowClock : public std::enable_shared_from_this<SlowClock> {
 public:
  using Callback = std::function<void(core::Time)>;

  Subscription Subscribe(Callback cb);
  // The time of the latest tick, or of creation before the first one.
  core::Time Now() const;
  // Clears the clock's time; the task ends at its next wake-up.
  void Stop();
  // One tick at once with the given time, as the task does it.
  void TestOnlyTick(core::Time t);

 private:
  friend std::shared_ptr<SlowClock> New(core::Duration interval);
  friend class Subscription;
  struct Ticker;

  void Tick(core::Time t);
  void Remove(uint64_t id);

  core::SharedValue<const core::Time> time_;
  std::map<uint64_t, Callback> subscribers_;
  std::shared_ptr<Ticker> ticker_;
  std::mutex mu_;
};

// Starts a clock ticking at `interval` with its task.
std::shared_ptr<SlowClock> New(core::Duration interval);

// The process's clock (900 s), created and started on first use.
SlowClock& Default();

}  // namespace slowclock
