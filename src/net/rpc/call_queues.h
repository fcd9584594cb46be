// The two queues a call owns: the event queue its driver waits on (responses,
// send and connection failures, resend timers, cancellation) and the queue of
// decoded stream messages of a legacy stream. Both are unbounded: a push
// never waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/replaceable.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/rpc.pb.h"
#include "util/status/status.h"

namespace google::protobuf {
class Message;
}

namespace rpc {

class netAddrConn;

enum clientEventKind : int32_t {
  evMessage = 1,   // a response frame from the backend connection's reader
  evError = 2,     // a failed send, or a backend connection failing the call
  evRetry = 3,     // the resend timer fired
  evCancel = 4,    // the call was cancelled
  evShutdown = 5,  // not produced for client calls
};

// One event for the waiting caller. An event that carries a frame owns its
// buffer until the event is handled or dropped.
struct clientEvent {
  clientEvent() = default;
  // A read request that names the moved event's own header names this
  // event's header after the move.
  clientEvent(clientEvent&& other) noexcept;
  clientEvent& operator=(clientEvent&& other) noexcept;

  clientEventKind kind = evMessage;
  readRPCReq readReq;
  RPC_Response resp;
  core::Error err;
  netAddrConn* nc = nullptr;
  std::optional<::status::Status> status;
};

// The call's events, popped by its driver alone. Once cleared the queue is
// broken: it drops whatever is pushed, returning the frame buffers of the
// dropped events to their pool.
class eventQueue {
 public:
  void push(clientEvent e);
  // Waits for the next event.
  clientEvent pop();
  // Breaks `q` and drops its unread events, returning their frame buffers;
  // nothing for a missing queue.
  static void clear(eventQueue* q);

  // The number of events pushed and not yet popped.
  size_t unreadForTest();

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<clientEvent> list;  // under mu
  size_t read = 0;                // under mu: the next unread entry of list
  bool broken = false;            // under mu
};

// Run by a call's wait each time it is about to take its next event, after
// it handled the ones before; does nothing unless a test holds it.
core::Replaceable<void()>& callWaitsProbe();

// Decoded messages of a legacy stream, in arrival order; an entry may be
// none (it ends the delivery). One popper.
class protoMessageQueue {
 public:
  void push(std::unique_ptr<google::protobuf::Message> m);
  // Waits for the next entry.
  std::unique_ptr<google::protobuf::Message> pop();

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<google::protobuf::Message>> list;  // under mu
  size_t read = 0;                                               // under mu
};

}  // namespace rpc
