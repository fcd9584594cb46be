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

// Moves the entries of the call's stream queue `s` into the caller's queue
// `q`, in order, until it takes the none that ends the stream (answering
// none). Each offer waits until `q` takes the message, the parent context `c`
// ends (Canceled or DeadlineExceeded with the context's error text, as an
// RPC status), the call's deadline signal `deadline` fires (the process's
// deadlineExceeded) or the channel's close begins (`channelCloses`:
// statusClosing); whichever comes first ends the delivery with that status.
core::Error streamSender(const core::Context& c, const core::Signal& deadline, const core::Signal& channelCloses,
                         LegacyStreamQueue& q, protoMessageQueue& s);

}  // namespace rpc
