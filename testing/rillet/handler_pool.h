// The threads the loopback server runs call handlers on: a handler may
// block until its test opens a gate, so every call gets a thread at once
// (an idle one, else a new one), and threads stay for the next calls instead
// of being started and torn down per call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rillet {

class handlerPool {
 public:
  handlerPool() = default;
  handlerPool(const handlerPool&) = delete;
  handlerPool& operator=(const handlerPool&) = delete;
  ~handlerPool() { close(); }

  // Runs `job` on a thread of the pool: never waits for another job to end.
  // After close() a job is dropped.
  void run(std::function<void()> job);
  // Runs the jobs already handed over to their end, then ends the threads.
  // Called from a thread of the pool it leaves that thread running on its
  // own, so the pool must not be destroyed from one of its threads.
  void close();
  // The threads started so far.
  size_t threads();
  // Waits until `n` threads wait for a job.
  void awaitIdle(size_t n);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idled_;
  std::deque<std::function<void()>> jobs_;  // under mu_
  std::vector<std::thread> threads_;        // under mu_
  size_t idle_ = 0;                         // threads waiting for a job, under mu_
  size_t started_ = 0;                      // under mu_
  bool closed_ = false;                     // under mu_
};

}  // namespace rillet
