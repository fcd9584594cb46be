// The RPC core's tasks held for a test: while a taskQueue lives, every task
// the core starts waits in it until the test runs it, on the test's thread or
// on one of its own. Tasks never run are dropped with the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/replaceable.h"
#include "net/rpc/netaddr_conn.h"

namespace rillet {

class taskQueue {
 public:
  taskQueue() = default;
  taskQueue(const taskQueue&) = delete;
  taskQueue& operator=(const taskQueue&) = delete;
  ~taskQueue() {
    guard_.reset();
    std::lock_guard held(mu_);
    tasks_.clear();
  }

  // Waits until at least `n` tasks are held.
  void await(size_t n = 1) {
    std::unique_lock held(mu_);
    cv_.wait(held, [&] { return tasks_.size() >= n; });
  }
  // Takes the oldest task; the queue must hold one.
  std::function<void()> take() {
    std::lock_guard held(mu_);
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }
  // Takes the newest task; the queue must hold one.
  std::function<void()> takeLast() {
    std::lock_guard held(mu_);
    std::function<void()> task = std::move(tasks_.back());
    tasks_.pop_back();
    return task;
  }
  // Runs the oldest task on this thread (waiting for one to be held).
  void runNext() {
    await();
    take()();
  }
  // Runs tasks on this thread until none is held.
  void runAll() {
    while (size() > 0) take()();
  }
  size_t size() {
    std::lock_guard held(mu_);
    return tasks_.size();
  }
  // Every task started so far, run or not.
  size_t started() {
    std::lock_guard held(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // under mu_
  size_t started_ = 0;                        // under mu_
  std::optional<core::Replaceable<void(std::function<void()>)>::Scoped> guard_{
      std::in_place, rpc::startTask(), [this](std::function<void()> fn) {
        std::lock_guard held(mu_);
        tasks_.push_back(std::move(fn));
        ++started_;
        cv_.notify_all();
      }};
};

}  // namespace rillet
