// Sending the responses of a server call: the response header filled from the
// call, the frame written on the call's connection, the accounting and hooks,
// and the outcome filed in the call's duplicate-suppression entry.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "core/clock.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/dup_cache.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/server_identity.h"
#include "net/rpc/socket.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/wire_message.h"
#include "privacy/context/propagation/propagation.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// The privacy context to return with a response, when there is one.
std::shared_ptr<const privacy::context::PrivacyContext> responsePrivacyContext(const Call& call) {
  privacycontext::Outgoing out = propagation::GetForResponse(Call::Context(&call));
  if (out.st.code() != 0) return nullptr;
  return std::move(out.pc);
}

using floatSeconds = std::chrono::duration<double>;

// A write on a connection that was closed: the socket's own error, or the
// status the frame writer makes of it.
bool writeOnClosedConnection(const core::Error& err) {
  if (core::Is(err, netSocket::ErrClosed())) return true;
  if (!rpcstatus::IsCode(err, rpcstatus::Unreachable)) return false;
  std::optional<::status::Status> st = rpcstatus::Default(err, rpcstatus::Unreachable);
  return st.has_value() && st->msg() == netSocket::ErrClosed().Message();
}

}  // namespace

std::pair<std::unique_ptr<message>, core::Error> Call::sendResponse(dupEntry* e, std::string_view payload,
                                                                    core::Duration elapsed, bool final,
                                                                    const StreamHeader* h) {
  // What the duplicate-suppression entry is filed with on return. A failed
  // response is never filed as a success: an encoding failure files its own
  // status, and a timed-out write still files the reply the handler made.
  const bool fileEntry = e != nullptr && !e->Done;
  std::string payCopy;
  core::Error encodeStatus;
  struct fileOnReturn {
    Call& call;
    dupEntry* entry;
    std::string& pay;
    core::Error& encodeStatus;
    ~fileOnReturn() {
      if (entry == nullptr) return;
      core::Error st = encodeStatus;
      if (!st) {
        std::lock_guard lock(call.mu);
        if (call.status != nullptr) st = call.status->Err();
      }
      dupFinishRequest(*entry, st, std::move(pay));
    }
  } filing{*this, fileEntry ? e : nullptr, payCopy, encodeStatus};

  if (conn == nullptr) return {nullptr, setStatus(rpcstatus::ServerError, "RPC Call structure needs initialization")};

  std::unique_ptr<message> msg = newMessage();
  RPC_Response& header = *resp;
  header.Clear();
  if (h != nullptr) {
    header.set_type(RPC_Request::STREAM_MESSAGE);
    *header.mutable_stream_header() = *h;
  }
  header.set_server_id(serverID());
  header.set_id(id);

  if (propagation::IsBackwardEnabled()) {
    if (h == nullptr && final) {
      if (auto pc = responsePrivacyContext(*this)) *header.mutable_privacy_context() = *pc;
    } else if (h != nullptr && propagation::IsBackwardBidiEnabled() && (final || h->end_of_data())) {
      if (auto pc = responsePrivacyContext(*this)) *header.mutable_stream_header()->mutable_privacy_context() = *pc;
    }
  }

  const bool sendExtensions =
      h == nullptr ? final : h->end_of_data() || (final && conn->sendResponseExtensionsOnAbortedStream);
  if (sendExtensions) {
    std::lock_guard lock(mu);
    if (RespExt != nullptr) header.set_allocated_response_extensions(RespExt.release());
  }

  if (streaming) {
    // Without the call's lock: the handler sends a streaming call's
    // responses one after another, and the final one, and after it the
    // response hook that reads the count, come once the handler returned. A
    // stream's messages (its sending task's) are not counted here.
    ++numMessageSend;
    header.set_seqno(seqno);
    if (!final) header.set_final_response(false);
  }

  {
    std::lock_guard lock(conn->mu);
    if (!conn->sentVersion) {
      header.set_protocol_version(2);
      conn->sentVersion = true;
    }
  }

  const bool active = streaming && !final;
  std::shared_ptr<const ::status::Status> st;
  {
    std::lock_guard lock(mu);
    st = status;
  }
  marshalStatus(header, st.get(), active);
  header.set_server_start(floatSeconds(Start.time_since_epoch()).count());
  header.set_server_elapsed(floatSeconds(elapsed).count());

  writeRPCReq req;
  req.msg = msg.get();
  req.hdr = &header;
  req.pay = PayValue.get();
  req.payBytes = payload;
  req.md = md;
  req.sd = sd;
  req.savePay = fileEntry;
  req.deadlineDone = deadlineDone.has_value() ? &*deadlineDone : nullptr;
  req.payloadFormat = responseFormat;
  writeRPCResp res = writeRPC(conn, parentCtx, req);

  if (res.encodeFailure) {
    encodeStatus = res.st;
    std::optional<::status::Status> failure = rpcstatus::Default(res.st, rpcstatus::ServerError);
    marshalStatus(header, failure.has_value() ? &*failure : nullptr, active);
    writeRPCReq bare;
    bare.msg = msg.get();
    bare.hdr = &header;
    bare.savePay = fileEntry;
    bare.deadlineDone = req.deadlineDone;
    writeRPC(conn, parentCtx, bare);
  }

  if (res.timeout) {
    if (const logging::Verbose v = logging::V(2)) {
      v.Infof("%v: sendResponse.writeRPC timed out: completeTimeout=%t, res.st=%v", *conn, res.completeTimeout,
              res.st);
    }
    payCopy = std::move(res.payCopy);
    return {std::move(msg), res.st};
  }

  {
    std::lock_guard lock(mu);
    RespLen += res.n;
    wireOutBytes += res.n;
    msg->hd.PureControlMessage = h != nullptr && h->pure_control_message();
    if (!final) runHooksLocked(hookServerStreamReply, &msg->hd);
  }
  payCopy = std::move(res.payCopy);
  return {std::move(msg), res.st};
}

core::Error Call::SendStreamResponse() {
  if (preRespHook) std::exchange(preRespHook, nullptr)(core::Now() - Start);
  auto [msg, err] = sendResponse(nullptr, {}, core::Now() - Start, false, nullptr);
  msgfree(msg);
  ++seqno;
  if (err && !writeOnClosedConnection(err)) logging::Warningf("RPC stream Server response error: %v", err);
  return err;
}

}  // namespace rpc
