// The process-wide timer task and its time-ordered queue.
#include "core/timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace core {
namespace internal {

struct TimerEntry {
  std::function<void()> fn;
  Duration period{0};  // a ticker's; zero for a one-shot timer
  // Guarded by the service's lock.
  bool pending = false;
  Time due;
  uint64_t seq = 0;  // orders entries due at the same instant
};

}  // namespace internal

namespace {

using internal::TimerEntry;

thread_local int timerRunsOnThisThread = 0;

static_assert(std::is_same_v<Time::duration, Duration>, "due times are computed in nanoseconds");

// The real task never waits longer than this in one go, so a far-off due
// time never overflows the wait's own clock arithmetic.
constexpr Duration kLongestTaskWait = std::chrono::hours(1);

// `from` + `after`, saturating at the end of the time range; a negative
// duration counts as zero.
Time AddSaturating(Time from, Duration after) {
  if (after <= Duration::zero()) return from;
  int64_t sum;
  if (__builtin_add_overflow(from.time_since_epoch().count(), after.count(), &sum)) return Time::max();
  return Time(Duration(sum));
}

class TimerService {
 public:
  // Never destroyed: its task may still fire while static destructors run,
  // and it never holds up the process's exit.
  static TimerService& Get() {
    static auto* service = new TimerService;
    return *service;
  }

  // Queues `entry` at `due`, taking it off the queue first when it was on it;
  // true when it was.
  bool Schedule(const std::shared_ptr<TimerEntry>& entry, Time due) {
    std::lock_guard lock(mu_);
    bool was_pending = Unlink(*entry);
    Link(entry, due);
    if (queue_.begin()->second == entry) cv_.notify_all();
    return was_pending;
  }

  bool Cancel(TimerEntry& entry) {
    std::lock_guard lock(mu_);
    return Unlink(entry);
  }

  void EnterManual() {
    std::lock_guard lock(mu_);
    ++manual_;
  }
  void LeaveManual() {
    {
      std::lock_guard lock(mu_);
      --manual_;
    }
    cv_.notify_all();
  }

  void RunUntil(Time target, const std::function<void(Time)>& set_now) {
    for (;;) {
      Time due;
      std::shared_ptr<TimerEntry> entry;
      {
        std::lock_guard lock(mu_);
        entry = PopDue(target, /*skip_missed_ticks=*/false, &due);
      }
      if (!entry) break;
      set_now(due);
      // The advancing thread is the timer task until the entry's last
      // reference here, which may own what the function captured, is gone.
      ++timerRunsOnThisThread;
      Fire(*entry);
      entry.reset();
      --timerRunsOnThisThread;
    }
    set_now(target);
  }

 private:
  using Key = std::pair<Time, uint64_t>;

  TimerService() : task_([this] { Run(); }) {}

  // The caller holds mu_.
  void Link(const std::shared_ptr<TimerEntry>& entry, Time due) {
    entry->due = due;
    entry->seq = next_seq_++;
    entry->pending = true;
    queue_.emplace(Key{due, entry->seq}, entry);
  }
  // The caller holds mu_. Another reference to the entry outlives the erase,
  // so its function is never destroyed under the lock.
  bool Unlink(TimerEntry& entry) {
    if (!entry.pending) return false;
    queue_.erase(Key{entry.due, entry.seq});
    entry.pending = false;
    return true;
  }

  // The caller holds mu_. Takes the first entry due at or before `limit` off
  // the queue; a ticker goes back on it for its next tick before it runs, so
  // a Stop during the run prevents the next one.
  std::shared_ptr<TimerEntry> PopDue(Time limit, bool skip_missed_ticks, Time* due) {
    if (queue_.empty() || queue_.begin()->first.first > limit) return nullptr;
    std::shared_ptr<TimerEntry> entry = std::move(queue_.extract(queue_.begin()).mapped());
    entry->pending = false;
    *due = entry->due;
    if (entry->period > Duration::zero()) {
      Duration step = entry->period;
      if (skip_missed_ticks && limit >= entry->due) {
        step *= (limit - entry->due) / entry->period + 1;
      }
      Link(entry, AddSaturating(entry->due, step));
    }
    return entry;
  }

  // Runs are serialised across the task and manual clocks; a fake-clock
  // advance inside a run (a test helper) may re-enter.
  void Fire(const TimerEntry& entry) {
    std::lock_guard lock(fire_mu_);
    entry.fn();
  }

  void Run() {
    ++timerRunsOnThisThread;
    std::unique_lock lock(mu_);
    for (;;) {
      if (manual_ > 0 || queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Time now = Now();
      Time due;
      std::shared_ptr<TimerEntry> entry = PopDue(now, /*skip_missed_ticks=*/true, &due);
      if (!entry) {
        cv_.wait_for(lock, std::min(queue_.begin()->first.first - now, kLongestTaskWait));
        continue;
      }
      lock.unlock();
      Fire(*entry);
      // Dropped before the lock is taken again: the last reference to a
      // timer's function may own a timer of its own.
      entry.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<TimerEntry>> queue_;
  uint64_t next_seq_ = 0;
  int manual_ = 0;
  std::recursive_mutex fire_mu_;
  std::jthread task_;  // last: starts once everything it uses exists
};

}  // namespace

bool OnTimerTask() { return timerRunsOnThisThread > 0; }

Timer::Timer(Duration after, std::function<void()> fn) : entry_(std::make_shared<internal::TimerEntry>()) {
  entry_->fn = std::move(fn);
  TimerService::Get().Schedule(entry_, AddSaturating(Now(), after));
}

Timer::~Timer() { Stop(); }

Timer::Timer(Timer&& other) noexcept : entry_(std::move(other.entry_)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool Timer::Stop() { return entry_ && TimerService::Get().Cancel(*entry_); }

bool Timer::Reset(Duration after) {
  if (!entry_) return false;
  return TimerService::Get().Schedule(entry_, AddSaturating(Now(), after));
}

Ticker::Ticker(Duration period, std::function<void()> fn) {
  if (period <= Duration::zero()) return;
  entry_ = std::make_shared<internal::TimerEntry>();
  entry_->fn = std::move(fn);
  entry_->period = period;
  TimerService::Get().Schedule(entry_, AddSaturating(Now(), period));
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (entry_) TimerService::Get().Cancel(*entry_);
}

namespace internal {

ManualTimerClock::ManualTimerClock() { TimerService::Get().EnterManual(); }
ManualTimerClock::~ManualTimerClock() { TimerService::Get().LeaveManual(); }

void ManualTimerClock::RunUntil(Time target, const std::function<void(Time)>& set_now) {
  TimerService::Get().RunUntil(target, set_now);
}

}  // namespace internal
}  // namespace core
