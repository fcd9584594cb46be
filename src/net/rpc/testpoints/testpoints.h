// Test points inside the RPC core's dialling, lame-duck, response and frame
// reading code. All are inactive unless a test sets them; unset, none of them
// changes what the core does.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/duration.h"
#include "core/replaceable.h"

namespace testpoints {

// The empty message sent on the handshake's signal queue.
struct Empty {};
using SignalQueue = core::BoundedQueue<Empty>;

// The client handshake's test point. A timeout other than 0 replaces the
// handshake's own, which is then recorded; a queue, handed out once, makes
// the handshake wait for one message on it.
class testPoint18468511 {
 public:
  // The replacing timeout; 0 when inactive.
  core::Duration Timeout();
  // Records the handshake's own timeout.
  void StoreTimeout(core::Duration timeout);
  // The signal queue, once; none afterwards (and when none was set).
  std::shared_ptr<SignalQueue> Chan();

  // Set by tests.
  void SetTimeout(core::Duration timeout);
  void SetChan(std::shared_ptr<SignalQueue> c);
  // The recorded timeouts, in order.
  std::vector<core::Duration> ClientTimeouts();

 private:
  std::mutex mu_;
  core::Duration timeout_{0};
  std::shared_ptr<SignalQueue> c_;
  std::vector<core::Duration> clientTimeouts_;
};

// The process-wide handshake test point; all zero until a test sets it.
testPoint18468511& Client18468511();

// The timeout the client handshake uses instead of its own `own`: `own`
// while the point's timeout is 0; otherwise the point's, after recording
// `own` and writing an INFO record.
core::Duration HandshakeTimeout(testPoint18468511& point, core::Duration own);

// Told when a backend enters or leaves lame duck: the channel, the backend's
// address and whether it is now lame. Does nothing unless a test replaces it.
core::Replaceable<void(const void* channel, std::string_view addr, bool lame)>& LameDuck();

// The queue the core consults when it handles a response; none unless a test
// installs one.
std::shared_ptr<core::BoundedQueue<bool>> Bug8299259();
void SetBug8299259(std::shared_ptr<core::BoundedQueue<bool>> queue);

// The switch the core consults when it finishes reading a frame; false unless
// a test sets it.
std::atomic<bool>& Bug30319439();

}  // namespace testpoints
