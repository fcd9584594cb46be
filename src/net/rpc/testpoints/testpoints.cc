// The process-wide test points.
#include "net/rpc/testpoints/testpoints.h"

#include <utility>

#include "base/log/log.h"

namespace testpoints {
namespace {

// Keeps the state behind the test points. The process-wide objects are created on first use and
// never deleted, so they stay valid for threads still running at exit. Mutexes guard the handshake
// point's fields and the response queue's slot, since a test may set them while other threads
// read.
struct ResponseQueue {
  std::mutex mu;
  std::shared_ptr<core::BoundedQueue<bool>> queue;
};

ResponseQueue& responseQueue() {
  static auto* slot = new ResponseQueue;
  return *slot;
}

}  // namespace

core::Duration testPoint18468511::Timeout() {
  std::lock_guard lock(mu_);
  return timeout_;
}

void testPoint18468511::StoreTimeout(core::Duration timeout) {
  std::lock_guard lock(mu_);
  clientTimeouts_.push_back(timeout);
}

std::shared_ptr<SignalQueue> testPoint18468511::Chan() {
  std::lock_guard lock(mu_);
  // Taking and clearing under one lock means two callers cannot both receive the queue.
  return std::exchange(c_, nullptr);
}

void testPoint18468511::SetTimeout(core::Duration timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

void testPoint18468511::SetChan(std::shared_ptr<SignalQueue> c) {
  std::lock_guard lock(mu_);
  c_ = std::move(c);
}

std::vector<core::Duration> testPoint18468511::ClientTimeouts() {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it without the lock.
  return clientTimeouts_;
}

testPoint18468511& Client18468511() {
  static auto* point = new testPoint18468511;
  return *point;
}

core::Duration HandshakeTimeout(testPoint18468511& point, core::Duration own) {
  // Read once, so the value tested, logged and returned is the same even if a test changes it
  // meanwhile.
  const core::Duration replacing = point.Timeout();
  if (replacing == core::Duration::zero()) return own;
  point.StoreTimeout(own);
  logging::Infof("client handshakeTimeout = %s", replacing);
  return replacing;
}

core::Replaceable<void(const void*, std::string_view, bool)>& LameDuck() {
  static auto* observer =
      new core::Replaceable<void(const void*, std::string_view, bool)>([](const void*, std::string_view, bool) {});
  return *observer;
}

std::shared_ptr<core::BoundedQueue<bool>> Bug8299259() {
  ResponseQueue& slot = responseQueue();
  std::lock_guard lock(slot.mu);
  // The returned reference keeps the queue alive if another one is installed while it is in use.
  return slot.queue;
}

void SetBug8299259(std::shared_ptr<core::BoundedQueue<bool>> queue) {
  ResponseQueue& slot = responseQueue();
  std::lock_guard lock(slot.mu);
  slot.queue = std::move(queue);
}

std::atomic<bool>& Bug30319439() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

}  // namespace testpoints
