// The hold-point traps: passes that check a few atomic slots, and the
// firing, which alone takes the lock.
#include "testing/rillet/hold_traps.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/rpc/holds.h"

namespace rillet {
namespace {

// Never 0: 0 marks a free slot.
uint64_t trapKey(std::string_view point) { return std::hash<std::string_view>{}(point) | 1; }

}  // namespace

// One firing: the act's end, or its pass of the release point, which the
// passing thread waits for. Outside the unnamed namespace: the act's thread
// holds one, and that thread's function belongs to holdTraps::shared.
struct holdTrapFiring {
  holdTrapFiring(std::string releaseAt, std::string resumeAt, std::chrono::microseconds wait)
      : releaseAt(std::move(releaseAt)), resumeAt(std::move(resumeAt)), wait(wait) {}
  void release() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // The act at its release point: lets the passing thread go, then waits
  // for its pass of the resume point, if one is named.
  void releaseAndAwaitResume() {
    std::unique_lock lock(mu);
    done = true;
    cv.notify_all();
    if (!resumeAt.empty()) cv.wait_for(lock, wait, [&] { return resumed; });
  }
  void resume() {
    std::lock_guard lock(mu);
    resumed = true;
    cv.notify_all();
  }
  const std::string releaseAt;
  const std::string resumeAt;
  const std::chrono::microseconds wait;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // under mu
  bool resumed = false;  // under mu
};

namespace {

// Set on an act's own thread: the hold points it passes fire nothing, and
// its release point releases the passing thread.
thread_local holdTrapFiring* inAct = nullptr;
// Set on a passing thread that went on from a firing with a resume point,
// until it passes that point.
thread_local std::shared_ptr<holdTrapFiring> awaitingResume;

}  // namespace

struct holdTraps::shared {
  struct slot {
    // Read by passes without the lock; written under `mu`.
    std::atomic<uint64_t> nameHash{0};  // 0: free
    std::atomic<uint64_t> generation{0};
    std::atomic<int> skip{0};
    std::atomic<int> left{0};
    // Under `mu`.
    std::string point;
    std::string what;
    std::string releaseAt;
    std::string resumeAt;
    std::chrono::microseconds wait{0};
    aim run;
    int fired = 0;
  };

  void pass(std::string_view point) {
    if (awaitingResume != nullptr && point == awaitingResume->resumeAt) {
      awaitingResume->resume();
      awaitingResume = nullptr;
    }
    if (inAct != nullptr) {
      if (point == inAct->releaseAt) inAct->releaseAndAwaitResume();
      return;
    }
    const uint64_t h = trapKey(point);
    for (slot& s : slots) {
      if (s.nameHash.load(std::memory_order_acquire) != h) continue;
      const uint64_t generation = s.generation.load(std::memory_order_acquire);
      int skip = s.skip.load(std::memory_order_relaxed);
      while (skip > 0 && !s.skip.compare_exchange_weak(skip, skip - 1)) {
      }
      if (skip > 0) return;  // this pass goes by
      int left = s.left.load(std::memory_order_relaxed);
      while (left > 0 && !s.left.compare_exchange_weak(left, left - 1)) {
      }
      if (left <= 0 || fire(s, h, generation)) return;
      // A pass that aimed at nothing gives its turn back, and goes on to
      // the next trap armed at its point.
      s.left.fetch_add(1);
    }
  }

  // False when it aimed at nothing. A trap disarmed since the pass claimed
  // its turn (and perhaps armed again) fires nothing and keeps the turn.
  bool fire(slot& s, uint64_t h, uint64_t generation) {
    auto current = [&] { return s.generation.load() == generation && s.nameHash.load() == h; };
    aim aimed;
    {
      std::lock_guard lock(mu);
      if (!current()) return true;
      aimed = s.run;
    }
    // Not under `mu`: the aim reads the passing thread's state only.
    act run = aimed();
    if (!run) return false;
    std::shared_ptr<holdTrapFiring> f;
    std::chrono::microseconds wait;
    {
      std::lock_guard lock(mu);
      if (!current()) return true;
      ++s.fired;
      wait = s.wait;
      f = std::make_shared<holdTrapFiring>(s.releaseAt, s.resumeAt, wait);
      threads.emplace_back([f, run = std::move(run)] {
        inAct = f.get();
        run();
        f->release();
      });
    }
    std::unique_lock lock(f->mu);
    f->cv.wait_for(lock, wait, [&] { return f->done; });
    if (!f->resumeAt.empty()) awaitingResume = f;
    return true;
  }

  std::function<void(std::string_view)> previous;
  std::array<slot, kMaxTraps> slots;
  mutable std::mutex mu;
  std::vector<std::thread> threads;  // under mu: every act begun, joined by disarm
  bool disarmed = false;             // under mu
};

holdTraps::holdTraps() : state_(std::make_shared<shared>()) {
  // The operation before this one runs first; it is known only once
  // replaced, so a stand-in holds the place meanwhile.
  state_->previous = rpc::holdPoint().Replace([](std::string_view) {});
  (void)rpc::holdPoint().Replace([s = state_](std::string_view point) {
    if (s->previous) s->previous(point);
    s->pass(point);
  });
}

holdTraps::~holdTraps() {
  disarm();
  (void)rpc::holdPoint().Replace(state_->previous);
}

bool holdTraps::arm(trap t) {
  std::lock_guard lock(state_->mu);
  // The first trap after a disarm starts a new list.
  if (std::exchange(state_->disarmed, false)) {
    for (shared::slot& s : state_->slots) s.point.clear();
  }
  for (shared::slot& s : state_->slots) {
    if (!s.point.empty()) continue;
    s.point = std::move(t.point);
    s.what = std::move(t.what);
    s.releaseAt = std::move(t.releaseAt);
    s.resumeAt = std::move(t.resumeAt);
    s.wait = t.wait;
    s.run = std::move(t.a);
    s.fired = 0;
    s.generation.fetch_add(1);
    s.skip.store(t.skip);
    s.left.store(t.times);
    s.nameHash.store(trapKey(s.point), std::memory_order_release);
    return true;
  }
  return false;
}

void holdTraps::disarm() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    for (shared::slot& s : state_->slots) {
      s.skip.store(0);
      s.left.store(0);
      s.nameHash.store(0);
      s.generation.fetch_add(1);
    }
    threads.swap(state_->threads);
  }
  for (std::thread& t : threads) t.join();
  // What the acts hold goes now; what they were stays for describe().
  std::lock_guard lock(state_->mu);
  for (shared::slot& s : state_->slots) s.run = nullptr;
  state_->disarmed = true;
}

std::string holdTraps::describe() const {
  std::lock_guard lock(state_->mu);
  std::ostringstream out;
  for (const shared::slot& s : state_->slots) {
    if (s.point.empty()) continue;
    out << "  at \"" << s.point << "\": " << s.what << ", fired " << s.fired << " time(s), waited up to "
        << s.wait.count() << " us\n";
  }
  return out.str();
}

}  // namespace rillet
