// A small bounded queue for notifications between tasks: the sender offers a
// value without ever waiting, and a value the queue cannot take at once is
// dropped (the offer says so). The receiver owns the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` may be 0: such a queue holds nothing, and with no receiver
  // waiting on it (this queue offers no waiting receive) every offer to it is
  // dropped.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Takes `value` when there is room; never waits.
  bool TryOffer(T value) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    return true;
  }

  // The oldest value, or none when the queue is empty; never waits.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace core
