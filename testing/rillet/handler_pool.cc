// Jobs go to waiting threads first; a new thread starts only when every
// thread is busy, so the pool grows to the most calls running at once.
#include "testing/rillet/handler_pool.h"

#include <utility>

namespace rillet {

void handlerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    jobs_.push_back(std::move(job));
    // Each queued job needs a thread of its own: a waiting one that has not
    // taken a job yet, else a new one.
    if (jobs_.size() > idle_) {
      threads_.emplace_back([this] { work(); });
      ++started_;
      return;
    }
  }
  // Woken after the lock is released, the thread does not block on it.
  wake_.notify_one();
}

void handlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) return;
      ++idle_;
      idled_.notify_all();
      wake_.wait(lock, [&] { return !jobs_.empty() || closed_; });
      --idle_;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures end outside the lock too
    lock.lock();
  }
}

void handlerPool::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    wake_.notify_all();
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void handlerPool::awaitIdle(size_t n) {
  std::unique_lock lock(mu_);
  idled_.wait(lock, [&] { return idle_ >= n; });
}

size_t handlerPool::threads() {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace rillet
