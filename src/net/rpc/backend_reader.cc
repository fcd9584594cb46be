// The reader task of a backend connection: one frame at a time off the wire
// connection, responses handed still packed to their calls, control frames
// answered here; and the completion of a frame a call was handed.
#include <algorithm>
#include <memory>
#include <source_location>
#include <utility>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/schema/schema_names.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/call.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testpoints/testpoints.h"

namespace rpc {
namespace {

// From this wire version on, a secured connection's options frames are
// signed.
constexpr int32_t kSignedOptionsWireVersion = 7;

std::string responseTypeName(int32_t type) {
  return core::schema::EnumValueName(static_cast<RPC_Request::TYPE>(type));
}

// What a response adds to the bandwidth estimate's byte count: its payload's
// size before compression plus what the frame took on the wire besides its
// packed payload. A negative announced size counts as none, so a peer cannot
// wind the count back.
uint64_t estimatedBytes(const clientEvent& ev) {
  const int64_t overhead = ev.readReq.n - static_cast<int64_t>(ev.readReq.msg->pay.size);
  const int64_t total = std::max<int64_t>(ev.resp.original_payload_size(), 0) + overhead;
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

// After a read or frame error: closes the connection with the error as an
// RPC status (Unreachable unless it carries one) and releases the frame.
// The reader is done.
void endReading(netAddrConn& nc, const core::Error& err, messagePtr& m) {
  nc.close(rpcstatus::Default(err, rpcstatus::Unreachable)->Err());
  msgfree(m);
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: reader done", nc);
}

// A response or stream message: to the event queue of its call, the payload
// still packed; dropped when the call is gone. A frame without an id is
// logged at the reader's line that handed it over.
void deliverResponse(netAddrConn& nc, conn& wire, clientEvent& ev,
                     const std::source_location& caller = std::source_location::current()) {
  if (!ev.resp.has_id()) {
    logging::ErrorDepth(caller, "RPC Client payload has no id field");
    msgfree(ev.readReq.msg);
    return;
  }
  const uint64_t id = ev.resp.id();
  // Only a registered call's response counts for the bandwidth estimate; the
  // delivery itself reaches the call through its share, under its entry's
  // lock.
  if (nc.active.lookup(id) != nullptr) {
    if (wire.bdpEstimatorEnabled.load()) {
      wire.bdpEstimator->addIncomingBytes(estimatedBytes(ev));
      wire.maybeSendBdpPingMessage();
    }
    // From here on the event belongs to the call.
    if (nc.active.deliver(id, ev)) return;
  }
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: response for canceled call", nc);
  msgfree(ev.readReq.msg);
}

// The server's connection failure status ends the connection: the monitors
// run, the status is kept for the resend delay and the connection closes with
// Unreachable and the status's reason.
void acceptConnectionFailureStatus(netAddrConn& nc, const message& m) {
  runClientConnectionFailureStatusHook();
  auto status = std::make_shared<ConnectionFailureStatus>();
  if (core::Error err = parseMessage(*status, m.pay.data, m.pay.size)) {
    logging::Errorf("cannot unmarshal connection failure status: %v", err);
  }
  nc.connectionFailureStatus = status;
  nc.isConnectionFailureStatus.store(true);
  nc.close(rpcstatus::New(rpcstatus::Unreachable, status->reason().message()).Err());
}

// Later options from the server. Options a secured connection's server sent
// unsigned are ignored, with a record at the reader's line that handed them
// over; options handleServerOptions refuses change nothing, and the
// connection goes on.
void applyServerOptions(netAddrConn& nc, conn& wire, const message& m,
                        const std::source_location& caller = std::source_location::current()) {
  if (wire.wireProtocol >= kSignedOptionsWireVersion && !wire.Protocol().empty() && !m.signed_) {
    logging::ErrorDepth(caller, "secure channel options from server unprotected");
    return;
  }
  (void)nc.handleServerOptions(wire, m.pay.text(), m.encrypted);
}

// Any frame but a response, finished on the reader itself. False when the
// reader is done.
bool handleControlFrame(netAddrConn& nc, conn& wire, clientEvent& ev) {
  auto [m, err] = nc.finishReadRPC(wire, ev.readReq, nullptr);
  if (err) {
    endReading(nc, err, m);
    return false;
  }
  const int32_t type = ev.resp.type();
  switch (type) {
    case RPC_Request::CONNECTION_FAILURE_STATUS:
      if (!Flags().rpc_opt_in_client_connection_failure_status) break;
      acceptConnectionFailureStatus(nc, *m);
      msgfree(m);
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v: reader done", nc);
      return false;
    case RPC_Request::HEALTH_CHECK:
    case RPC_Request::HEALTH_CHECK_RESPONSE:
      // The read itself moved the connection's last-read time, which is what
      // the health checker watches.
      msgfree(m);
      return true;
    case RPC_Request::CHANNEL_OPTIONS:
      applyServerOptions(nc, wire, *m);
      msgfree(m);
      return true;
    case RPC_Request::HEALTH_CHECK_REQUEST:
      wire.sendHealthCheck(RPC_Request::HEALTH_CHECK_RESPONSE);
      msgfree(m);
      return true;
    case RPC_Request::BDP_PING:
      wire.sendBdpPingMessage(true);
      msgfree(m);
      return true;
    case RPC_Request::BDP_PING_ACK:
      if (wire.bdpEstimatorEnabled.load()) wire.bdpEstimator->completeBdpEstimatePingAt(core::Now());
      msgfree(m);
      return true;
    default:
      break;
  }
  logging::Warningf("%v: ignoring unrecognized response type %s", nc, responseTypeName(type));
  msgfree(m);
  return true;
}

// Reads and dispatches one frame; false when the reader is done.
bool readNextFrame(netAddrConn& nc, conn& wire) {
  clientEvent ev;
  ev.kind = evMessage;
  ev.nc = &nc;
  ev.readReq = startReadRPC(wire, &ev.resp);
  if (ev.readReq.err) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v: readRPC failed: %v", nc, ev.readReq.err);
    endReading(nc, ev.readReq.err, ev.readReq.msg);
    return false;
  }
  const int32_t type = ev.resp.type();
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: received %s %s", nc, responseTypeName(type), ev.resp.ShortDebugString());
  }
  if (type == RPC_Request::REQUEST || type == RPC_Request::STREAM_MESSAGE) {
    deliverResponse(nc, wire, ev);
    return true;
  }
  return handleControlFrame(nc, wire, ev);
}

}  // namespace

void netAddrConn::reader(std::shared_ptr<rpc::conn> wire) {
  while (readNextFrame(*this, *wire)) {
  }
  if (connStatus != nullptr) connStatus->SetReachable(false);
}

std::pair<messagePtr, core::Error> netAddrConn::finishReadRPC(rpc::conn& wire, readRPCReq& req, Call* call) {
  if (call != nullptr && call->service == "Test" && call->methodName == "EchoSchedulingHash" &&
      testpoints::Bug30319439().load()) {
    return {std::move(req.msg), core::New("fake finishReadRPC failure")};
  }
  return rpc::finishReadRPC(wire, req);
}

}  // namespace rpc
