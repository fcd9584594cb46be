// A small bounded queue between tasks: the sender offers a value without ever
// waiting, and a value the queue cannot take at once is dropped (the offer
// says so), or waits until the queue takes it, bounded by signals of its
// choice; the receiver takes values without waiting or waits for one,
// bounded by its context. A closed queue takes nothing more; its receiver
// gets what it holds, then the end of input.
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
#include "core/syserror.h"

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
      if (!takeLocked(value, receiver)) return false;
    }
    if (receiver) receiver->handed.Close();
    return true;
  }

  // Offers `value` until the queue takes it (a receiver, or room), or until
  // one of `stops` closes first: then the index of that signal, and `value`
  // stays with the caller. A closed queue drops the value at once.
  std::optional<size_t> Offer(T& value, std::span<const Signal> stops) {
    std::vector<Signal> ends(stops.begin(), stops.end());
    std::shared_ptr<Waiter> receiver;
    for (;;) {
      auto sender = std::make_shared<Sender>();
      {
        std::lock_guard lock(mu_);
        if (closed_ || takeLocked(value, receiver)) break;
        for (size_t i = 0; i < ends.size(); ++i) {
          if (ends[i].Closed()) return i;
        }
        senders_.push_back(sender);
      }
      ends.push_back(sender->room);
      const size_t first = WaitFirst(ends);
      ends.pop_back();
      if (first < ends.size()) {
        bool woken;
        {
          std::lock_guard lock(mu_);
          woken = std::erase(senders_, sender) == 0;
        }
        // A wake-up this sender no longer uses goes to the next one.
        if (woken) wakeSender();
        return first;
      }
    }
    if (receiver) receiver->handed.Close();
    return std::nullopt;
  }

  // Takes no more values and wakes every waiting receiver and sender; the
  // receivers get the end of input once the queue is empty. Later closes do
  // nothing.
  void Close() {
    std::vector<std::shared_ptr<Waiter>> receivers;
    std::vector<std::shared_ptr<Sender>> senders;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      receivers.swap(waiters_);
      senders.swap(senders_);
    }
    for (const auto& r : receivers) r->handed.Close();
    for (const auto& s : senders) s->room.Close();
  }

  // The oldest value, or none when the queue is empty; never waits.
  std::optional<T> TryReceive() {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      value = popLocked();
    }
    if (value) wakeSender();
    return value;
  }

  // The oldest value, waiting for an offer while the queue is empty; the
  // context's error when it ends first; EndOfInput() once the queue is closed
  // and empty. A value handed over as the context ends is still received:
  // the offer has reported it taken.
  Result<T> Receive(const Context& ctx) {
    auto waiter = std::make_shared<Waiter>();
    {
      std::unique_lock lock(mu_);
      std::optional<T> value = popLocked();
      if (value) {
        lock.unlock();
        wakeSender();
        return std::move(*value);
      }
      if (closed_) return EndOfInput();
      if (Error err = ctx.Err()) return err;
      waiters_.push_back(waiter);
    }
    // A sender waiting on a full or zero-capacity queue can hand over now.
    wakeSender();
    const Signal ends[] = {waiter->handed, DoneSignal(ctx)};
    WaitFirst(ends);
    std::lock_guard lock(mu_);
    if (waiter->value) return std::move(*waiter->value);
    if (closed_) return EndOfInput();
    std::erase(waiters_, waiter);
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

  // A sender waiting until the queue can take its value.
  struct Sender {
    Signal room;
  };

  // Takes `value` for the longest-waiting receiver (returned in `receiver`,
  // to be woken once the lock is released) or into the queue when there is
  // room. False when it cannot, or the queue is closed.
  bool takeLocked(T& value, std::shared_ptr<Waiter>& receiver) {
    if (closed_) return false;
    if (waiters_.empty()) {
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      return true;
    }
    receiver = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    receiver->value.emplace(std::move(value));
    return true;
  }

  // Wakes the longest-waiting sender to try again: a value left the queue, or
  // a receiver waits.
  void wakeSender() {
    std::shared_ptr<Sender> sender;
    {
      std::lock_guard lock(mu_);
      if (senders_.empty()) return;
      sender = std::move(senders_.front());
      senders_.erase(senders_.begin());
    }
    sender->room.Close();
  }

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
  // Senders waiting for the queue to take their value, in arrival order.
  std::vector<std::shared_ptr<Sender>> senders_;
  bool closed_ = false;
};

}  // namespace core
