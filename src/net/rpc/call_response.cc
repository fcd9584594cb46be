// A client call's handling of a response frame its backend connection's
// reader handed over: the frame completed and checked, the header's facts
// taken, the payload decoded into the reply, a legacy stream's queue or the
// bidirectional stream, and the call hooks run.
#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "core/bounded_queue.h"
#include "core/peer_seconds.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/testpoints/testpoints.h"
#include "privacy/context/propagation/propagation.h"
#include "util/retry/from_float_seconds.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// While a test installs the response pause point, each handled response
// reports on it when it is done and then waits for the test's go-ahead.
class responsePause {
 public:
  responsePause() : point_(testpoints::Bug8299259()) {}
  ~responsePause() {
    if (point_ == nullptr) return;
    (void)point_->TryOffer(true);
    (void)point_->Receive(core::Context::Background());
  }
  responsePause(const responsePause&) = delete;
  responsePause& operator=(const responsePause&) = delete;

 private:
  const std::shared_ptr<core::BoundedQueue<bool>> point_;
};

// The wire connection of `nc`, read under its shared lock; none once it
// closes.
std::shared_ptr<conn> wireOf(netAddrConn& nc) {
  if (nc.rLock()) return nullptr;
  std::shared_ptr<conn> wire = nc.conn;
  nc.rUnlock();
  return wire;
}

bool isFinal(const RPC_Response& resp) { return !resp.has_final_response() || resp.final_response(); }

}  // namespace

bool Call::handleResponse(netAddrConn* nc, clientEvent& ev) {
  const responsePause pause;
  const std::shared_ptr<rpc::conn> wire = wireOf(*nc);
  if (wire == nullptr) {
    // The connection's close sends the call an error event.
    msgfree(ev.readReq.msg);
    return true;
  }
  auto [m, err] = nc->finishReadRPC(*wire, ev.readReq, this);
  if (err) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v: finishReadRPC failed: %v", *nc, err);
    nc->close(rpcstatus::Default(err, rpcstatus::Unreachable)->Err());
    msgfree(m);
    return true;
  }

  std::lock_guard held(mu);
  // Released on return unless a stream took it.
  struct releaseOnReturn {
    messagePtr& m;
    ~releaseOnReturn() { msgfree(m); }
  } release{m};

  RespLen += m->hd.PayLen;
  wireInBytes += m->hd.WireLen;
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v.handleResponse streaming=%t bidiStreaming=%t", *this, streaming, bidiStreaming);
  }
  RPC_Response& header = ev.resp;
  if (header.has_response_extensions()) {
    bool aborted = false;
    if (bidiStreaming && bidiStream != nullptr) {
      std::lock_guard streamHeld(bidiStream->mu);
      aborted = bidiStream->abortStatus != nullptr;
    }
    if (!aborted) RespExt = std::make_unique<proto2::bridge::MessageSet>(header.response_extensions());
    header.clear_response_extensions();
  }
  if (encrypted && !m->encrypted) {
    logging::Errorf("missing encryption");
    (void)setStatusLocked(rpcstatus::ClientError, "RPC response not encrypted");
    return false;
  }
  if (signed_ && !m->signed_) {
    logging::Errorf("missing signature");
    (void)setStatusLocked(rpcstatus::ClientError, "RPC response missing security signature");
    return false;
  }

  *resp = header;
  std::optional<::status::Status> st = unmarshalStatus(header);
  status = st.has_value() ? std::make_shared<const ::status::Status>(std::move(*st)) : nullptr;
  const bool failed = status != nullptr;
  serverStart = unixtime::FromFloatSeconds(header.server_start());
  serverElapsed = core::DurationFromSeconds(header.server_elapsed());

  if (streaming) {
    ++numMessageRecv;
    // An error response ends the answer too, final or not.
    streaming = !isFinal(header) && !failed;
  } else if (bidiStreaming) {
    const StreamHeader h = streamingResponse(header);
    bidiStreaming = !bidiStream->recvIncoming(h, std::move(m));
    resp->Clear();
    return bidiStreaming;
  }
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v.handleResponse set Error=%v streaming=%t", *this, failed ? status->Err() : core::Error(), streaming);
  }

  hookEvent event = hookClientResponse;
  if (failed) {
    // An error response carries no payload worth decoding.
  } else if (streaming) {
    if (header.has_seqno()) seqno = header.seqno();
    std::unique_ptr<google::protobuf::Message> next(inter->New());
    if (core::Error decodeErr = parseMessage(*next, m->pay.data, m->pay.size)) {
      (void)setStatusLocked(rpcstatus::ClientError, decodeErr.Message());
      return false;
    }
    streamQueue->push(std::move(next));
    event = hookClientStreamReply;
  } else if (core::Error decodeErr = mergeMessage(*reply, m->pay.data, m->pay.size, allowPartialUnverifiedLazy)) {
    (void)setStatusLocked(rpcstatus::ClientError, decodeErr.Message());
    return false;
  }
  if (propagation::IsBackwardEnabled() && header.has_privacy_context()) {
    propagation::MergeFromResponse(Call::Context(this), &header.privacy_context());
  }
  runHooksLocked(event, &m->hd);
  resp->Clear();
  return streaming && !failed;
}

}  // namespace rpc
