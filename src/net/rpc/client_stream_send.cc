// Writing a client stream's messages: the first as the call's request through
// the channel, the later ones as frames of their own on the same wire
// connection.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/client_stream.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.pb.h"

namespace rpc {
namespace {

const core::Error& errStreamCallEnded() {
  static const core::Error& err =
      *new core::Error(rpcstatus::New(rpcstatus::ClientError, "stream call ended before its first message").Err());
  return err;
}

// The core's status for a connection that is not there (as a send on a
// connection never dialled answers).
const core::Error& errFirstMessageConnectionLost() {
  static const core::Error& err =
      *new core::Error(rpcstatus::New(rpcstatus::ServerError, "server connection lost").Err());
  return err;
}

}  // namespace

clientStreamSend::clientStreamSend(Call& call, intercept::Params params)
    : call_(call), params_(std::move(params)) {}

streamWriter clientStreamSend::writer() {
  return [self = shared_from_this()](const StreamHeader& h, messagePtr payload) {
    return self->write(h, std::move(payload));
  };
}

core::Error clientStreamSend::write(const StreamHeader& h, messagePtr payload) {
  if (!sent_) return writeFirst(h, std::move(payload));
  return writeLater(h, std::move(payload));
}

void clientStreamSend::callEnded() {
  std::lock_guard held(firstMu_);
  ended_ = true;
}

core::Error clientStreamSend::writeFirst(const StreamHeader& h, messagePtr payload) {
  const internal::pooledMessage owned{std::move(payload)};
  std::lock_guard held(firstMu_);
  // The call's pick stays with a failed attempt until the call ends. The
  // failure is answered also once the call ended: the peer may have answered
  // that message, ending the call, before its write found the connection
  // gone.
  if (firstErr_) return firstErr_;
  if (ended_) return errStreamCallEnded();
  // A cancelled call picks no backend: the peer never heard of the stream,
  // so there is nothing to tell it, and the pick might wait for a backend
  // that never comes.
  if (const std::shared_ptr<const ::status::Status> cancelled = call_.cancelStatus.load()) {
    firstErr_ = cancelled->Err();
    return firstErr_;
  }
  {
    std::lock_guard lock(call_.mu);
    RPC_Request& req = *call_.req;
    req.set_type(RPC_Request::STREAM_MESSAGE);
    *req.mutable_stream_header() = h;
    call_.args = nullptr;
    call_.marshaledArgs = owned.msg != nullptr ? std::string(owned.msg->pay.text()) : std::string();
  }
  core::Error err = call_.client->sendRPC(&call_, params_);
  holdPoint()("stream's first message sent");
  std::shared_ptr<netAddrConn> nc;
  core::Error recorded;
  {
    std::lock_guard lock(call_.mu);
    call_.marshaledArgs.clear();
    nc = call_.nc;
    if (call_.status != nullptr) recorded = call_.status->Err();
  }
  if (err) {
    firstErr_ = err;
    return err;
  }
  if (nc != nullptr) {
    std::shared_lock connHeld(nc->mu);
    wire_ = nc->conn;
  }
  backend_ = nc;
  if (wire_ == nullptr) {
    // The message went out, and the call's connection went since. A
    // cancellation takes the call's connection to tell the peer: the stream
    // ends with it. Otherwise the connection closed, and the stream ends as
    // the close ends the connection's calls: the closing status only when
    // the channel closes. A call the close already failed was taken off the
    // connection with the close's status recorded.
    const std::shared_ptr<const ::status::Status> cancelled = call_.cancelStatus.load();
    firstErr_ = cancelled != nullptr
                    ? cancelled->Err()
                    : lostConnectionStatus(call_, nc.get(), recorded ? recorded : errFirstMessageConnectionLost());
    return firstErr_;
  }
  sent_ = true;
  return {};
}

core::Error clientStreamSend::writeLater(const StreamHeader& h, messagePtr payload) {
  const internal::pooledMessage owned{std::move(payload)};
  RPC_Request header;
  header.set_type(RPC_Request::STREAM_MESSAGE);
  header.set_id(call_.id);
  *header.mutable_stream_header() = h;
  messagePtr msg = call_.newMessage();
  writeRPCReq w;
  w.msg = msg.get();
  w.hdr = &header;
  if (owned.msg != nullptr) w.payBytes = owned.msg->pay.text();
  w.sd = call_.sd;
  w.deadlineDone = call_.deadlineDone.has_value() ? &*call_.deadlineDone : nullptr;
  w.payloadFormat = call_.requestFormat;
  writeRPCResp res = writeRPC(wire_.get(), call_.parentCtx, w);
  msgfree(msg);
  if (res.st) {
    if (res.encodeFailure) return res.st;
    // The wire connection closed under the write: the stream ends as its
    // connection's close ends the calls it reaches (the channel's close
    // included, which may come after the call itself ended).
    return lostConnectionStatus(call_, backend_.get(), res.st);
  }
  // A write that timed out ends with the call's deadline.
  if (res.timeout) return {};
  std::lock_guard lock(call_.mu);
  ++call_.numMessageSend;
  call_.wireOutBytes += res.n;
  return {};
}

}  // namespace rpc
