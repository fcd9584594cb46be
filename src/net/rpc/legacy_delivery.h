// Delivery of a legacy stream's messages: the task that moves each decoded
// stream message of a call into the queue its caller reads.
#pragma once

#include <memory>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"

namespace google::protobuf {
class Message;
}

namespace rpc {

class protoMessageQueue;

// The caller-owned queue a legacy stream delivers each streamed response
// message into; closed once the call has returned.
using LegacyStreamQueue = core::BoundedQueue<std::unique_ptr<google::protobuf::Message>>;

// The driver's verdict on a legacy stream's answer, given right after its
// wait for the answer ended: exactly one of the two signals closes, once.
// Copies refer to the same verdict.
struct answerVerdict {
  core::Signal complete;  // the wait ended without error: the final response came
  core::Signal cut;       // the wait ended otherwise
};

// Moves the entries of the call's stream queue `s` into the caller's queue
// `q`, in order, until it takes the none that ends the stream (answering
// none). Each offer waits until `q` takes the message or a stop comes: the
// parent context `c` ends (Canceled or DeadlineExceeded with the context's
// error text, as an RPC status) or the call's deadline signal `deadline`
// fires (the process's deadlineExceeded), either ending the delivery with
// that status; a cancel of `c` recorded at or after the call's deadline
// `deadlineAt` (the zero time: none) ends it as the deadline does, the
// deadline having come first. Or the channel's close begins
// (`channelCloses`). The close
// stops only what has not come from the wire: the delivery then waits, still
// ended by `c` or `deadline`, for the driver's `verdict`. A complete answer
// is delivered in full, the close no longer a stop; a cut one ends the
// delivery with statusClosing, what `q` holds staying there.
core::Error streamSender(const core::Context& c, const core::Signal& deadline, core::Time deadlineAt,
                         const core::Signal& channelCloses, const answerVerdict& verdict, LegacyStreamQueue& q,
                         protoMessageQueue& s);

}  // namespace rpc
