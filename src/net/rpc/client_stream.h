// The client side of a bidirectional stream: how its messages reach the wire.
// The stub's entry that opens a stream is Client::NewStream (client.h).
#pragma once

#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/stream.h"
#include "net/rpc/wire_message.h"

namespace rpc {

class Call;
class StreamHeader;
class conn;
class netAddrConn;

// The writer of a client call's stream. The first message is the call's
// request: the call's request header carries the message's stream header and
// goes out through the channel (ClientConn::sendRPC: the backend pick, the
// registration for responses, the request frame). Every later message is a
// stream-message frame of its own, whose header holds only the call's ID and
// the stream header, written on the wire connection the first one went out
// on. The call's `client` must be set.
class clientStreamSend : public std::enable_shared_from_this<clientStreamSend> {
 public:
  clientStreamSend(Call& call, intercept::Params params);
  clientStreamSend(const clientStreamSend&) = delete;
  clientStreamSend& operator=(const clientStreamSend&) = delete;

  // Writes one message; `payload` (none for a pure control message) is
  // released. A first message that could not be sent answers the send's
  // status, and every write after it the same; a later message the write's.
  // A message whose connection went under it answers what that connection's
  // close gives its calls: the closing status on a closing channel, whether
  // the write or the close came first, else the status the connection
  // closed with. Once the call is cancelled, a first message is not sent (no
  // backend is picked for it) and answers the cancellation.
  core::Error write(const StreamHeader& h, messagePtr payload);
  // The sending task's writer, sharing this object.
  streamWriter writer();
  // The call has ended: a first message not yet sent fails from now on, and
  // one being sent is waited for, so that no backend pick outlives the call.
  void callEnded();

 private:
  core::Error writeFirst(const StreamHeader& h, messagePtr payload);
  core::Error writeLater(const StreamHeader& h, messagePtr payload);

  Call& call_;
  const intercept::Params params_;
  // Held while the first message is sent, and by callEnded.
  std::mutex firstMu_;
  bool ended_ = false;     // under firstMu_
  core::Error firstErr_;  // under firstMu_: the first message's failure
  // Settled by the first message; only the sending task reads them after.
  // The backend connection is the task's own copy: the call task clears the
  // call's (stopRPC) without the call's lock.
  bool sent_ = false;
  std::shared_ptr<netAddrConn> backend_;
  std::shared_ptr<conn> wire_;
};

}  // namespace rpc
