// The slow clock, its ticker task and the process-wide identifier counter.
#include "production/parvelo/slowclock.h"

#include <condition_variable>
#include <thread>

namespace slowclock {
namespace {

// Shared by all clocks; the first identifier handed out is 343787995583.
constinit std::atomic<uint64_t> next_id{343787995582};

}  // namespace

// The ticker: a wake-up every interval, or at once when the clock is stopped.
struct SlowClock::Ticker {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

void Subscription::Cancel() const {
  if (clock_) clock_->Remove(id_);
}

Subscription SlowClock::Subscribe(Callback cb) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id.fetch_add(1) + 1;
  subscribers_[id] = std::move(cb);
  return Subscription(shared_from_this(), id);
}

void SlowClock::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

core::Time SlowClock::Now() const {
  const std::shared_ptr<const core::Time> t = time_.load();
  return t ? *t : core::Time();
}

void SlowClock::Stop() {
  time_.store(nullptr);
  std::lock_guard lock(ticker_->mu);
  ticker_->stopped = true;
  ticker_->cv.notify_all();
}

void SlowClock::Tick(core::Time t) {
  std::lock_guard lock(mu_);
  time_.store(std::make_shared<const core::Time>(t));
  for (auto& [id, cb] : subscribers_) cb(t);
}

void SlowClock::TestOnlyTick(core::Time t) { Tick(t); }

std::shared_ptr<SlowClock> New(core::Duration interval) {
  auto clock = std::shared_ptr<SlowClock>(new SlowClock);
  clock->ticker_ = std::make_shared<SlowClock::Ticker>();
  clock->time_.store(std::make_shared<const core::Time>(core::Now()));
  // The task holds the clock only weakly between ticks and is detached, so it
  // never delays the end of the process.
  std::thread([weak = std::weak_ptr<SlowClock>(clock), ticker = clock->ticker_,
               wait = interval] {
    std::unique_lock lock(ticker->mu);
    for (;;) {
      const bool stopped = ticker->cv.wait_for(lock, wait, [&] { return ticker->stopped; });
      if (stopped) return;
      lock.unlock();
      std::shared_ptr<SlowClock> c = weak.lock();
      if (!c || !c->time_.load()) return;
      c->Tick(core::Now());
      c.reset();
      lock.lock();
    }
  }).detach();
  return clock;
}

SlowClock& Default() {
  // Kept for the life of the process.
  static auto* owner = new std::shared_ptr<SlowClock>(New(std::chrono::seconds(900)));
  return **owner;
}

}  // namespace slowclock
