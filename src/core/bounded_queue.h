// A small bounded queue between tasks: the sender offers a value without ever
// waiting, and a value the queue cannot take at once is dropped (the offer
// says so); the receiver takes values without waiting or waits for one,
// bounded by its context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/context_done.h"
#include "core/result.h"
#include "core/signal.h"

namespace core {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` may be 0: such a queue holds nothing, and an offer to it is
  // taken only by a receiver already waiting.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Hands `value` to the longest-waiting receiver, else keeps it when there is
  // room; never waits. False when the value was dropped.
  bool TryOffer(T value) {
    std::shared_ptr<Waiter> receiver;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        return true;
      }
      receiver = std::move(waiters_.front());
      waiters_.erase(waiters_.begin());
      receiver->value.emplace(std::move(value));
    }
    receiver->handed.Close();
    return true;
  }

  // The oldest value, or none when the queue is empty; never waits.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // The oldest value, waiting for an offer while the queue is empty; the
  // context's error when it ends first. A value handed over as the context
  // ends is still received: the offer has reported it taken.
  Result<T> Receive(const Context& ctx) {
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (std::optional<T> value = popLocked()) return std::move(*value);
      if (Error err = ctx.Err()) return err;
      waiters_.push_back(waiter);
    }
    const Signal ends[] = {waiter->handed, DoneSignal(ctx)};
    WaitFirst(ends);
    std::lock_guard lock(mu_);
    if (waiter->value) return std::move(*waiter->value);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    return ctx.Err();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // A receiver waiting on an empty queue; an offer fills `value` under the
  // queue's lock, then closes `handed`.
  struct Waiter {
    Signal handed;
    std::optional<T> value;
  };

  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  // Receivers in arrival order; only ever non-empty while `items_` is empty.
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace core
