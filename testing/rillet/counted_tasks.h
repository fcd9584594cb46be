// The RPC core's tasks run as usual, each on a thread of its own, and are
// counted until they end: a test that lent a channel something from its own
// frame (a replaced operation, a fake clock) waits for the channel's end and
// for every task that may still call what it lent before it leaves the frame.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/replaceable.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/netaddr_conn.h"

namespace rillet {

class countedTasks {
 public:
  // Dresses each task before it runs (a fake clock's Driving names it).
  using wrapFunc = std::function<std::function<void()>(std::function<void()>)>;

  // Far below the debug build's minute-long teardown limit: only a hang
  // reaches it.
  static constexpr std::chrono::seconds kBound{20};

  explicit countedTasks(wrapFunc wrap = {})
      : guard_(std::in_place, rpc::startTask(), [s = state_, wrap = std::move(wrap)](std::function<void()> fn) {
          start(s, wrap ? wrap(std::move(fn)) : std::move(fn));
        }) {}
  countedTasks(const countedTasks&) = delete;
  countedTasks& operator=(const countedTasks&) = delete;
  // A task started from now on goes to the starter this one replaced; every
  // task counted has ended on return.
  ~countedTasks() {
    guard_.reset();
    awaitEnded();
  }

  // Waits until the channel's last reference is gone.
  void awaitFreed(const std::weak_ptr<rpc::ClientConn>& channel) {
    wait("the channel's last holder", [&] { return channel.expired(); });
  }
  // Waits until every task counted so far has ended.
  void awaitEnded() {
    wait("a task of the RPC core", [this] { return state_->running == 0; });
  }
  // Runs `fn` on this thread; the tasks it starts here are also counted
  // apart from the others, which may run on.
  void counting(const std::function<void()>& fn) {
    {
      std::lock_guard held(state_->mu);
      state_->counter = std::this_thread::get_id();
    }
    fn();
    std::lock_guard held(state_->mu);
    state_->counter = {};
  }
  // Waits until none of the tasks counted apart runs; `what` names them.
  void awaitCounted(std::string_view what) {
    wait(what, [this] { return state_->counted == 0; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;  // on mu: a task ended
    int running = 0;             // under mu
    std::thread::id counter;     // under mu: the thread whose tasks are counted apart
    int counted = 0;             // under mu: those of them still running
  };

  // Each task's thread holds the count's state: its last acts (the unlock
  // after its count out) may come after the waiter saw the count reach zero
  // and let the countedTasks go.
  static void start(const std::shared_ptr<state>& s, std::function<void()> fn) {
    bool apart = false;
    {
      std::lock_guard held(s->mu);
      ++s->running;
      apart = std::this_thread::get_id() == s->counter;
      if (apart) ++s->counted;
    }
    std::thread([s, apart, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task held (a channel task: the channel) goes before it counts out
      std::lock_guard held(s->mu);
      --s->running;
      if (apart) --s->counted;
      s->cv.notify_all();
    }).detach();
  }

  // A hang cannot be waited out (the frame the tasks still reach would go
  // meanwhile): the test fails and the process ends.
  template <typename Done>
  void wait(std::string_view what, Done done) {
    std::unique_lock held(state_->mu);
    if (state_->cv.wait_for(held, kBound, done)) return;
    ADD_FAILURE() << what << " has not ended within " << kBound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }

  const std::shared_ptr<state> state_ = std::make_shared<state>();
  std::optional<core::Replaceable<void(std::function<void()>)>::Scoped> guard_;
};

}  // namespace rillet
