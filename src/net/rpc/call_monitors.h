// Call monitors: what an embedding program learns of each call (its service,
// method, facts, status, privacy monitoring data, payload formats and message
// counts) at the start, request, response and end of client calls and at the
// request and response of server calls, and of connection failures. Each
// registry is empty unless a program appends to it.
//
// Monitors run from the call's hooks, on the thread that raised the event,
// with the call's lock and their registry's lock (shared) held. A server
// monitor may read and annotate its own call through the view of the context
// it is handed (`Inbound(ctx)`): `Info`, `Tracef`, `LazyLog` and
// `ModifyRespExt` use the lock its thread already holds, and the other
// accessors take none; what the call keeps under its lock stays as it was at
// the event while the monitor runs. A client monitor may read the view of
// the server call its call was placed under: that takes that call's lock
// (see "Lock order in the RPC core" in docs/ARCHITECTURE.md). A monitor
// takes no other lock of the core, reads no other call's view and places no
// call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/rpctypes/call_info.h"
#include "privacy/context/go/monitoring_data.pb.h"
#include "util/status/status.h"

namespace proto2::bridge {
class MessageSet;
}

namespace rpc {

using privacyMonitoringData = std::shared_ptr<const privacy::context::go::MonitoringData>;

struct ClientMonitorInfo {
  std::string Service;
  std::string Method;
  rpctypes::CallInfo CallInfo;
  std::shared_ptr<const ::status::Status> Status;
  privacyMonitoringData PrivacyContextSent;
  int32_t ReqCompFmt = 0;  // rpctypes::PayloadFormat
  int32_t RespCompFmt = 0;
  std::string RPCType;
  int64_t ReqMessageCounts = 0;
  int64_t RespMessageCounts = 0;
};

struct ClientResponseMonitorInfo {
  privacyMonitoringData PrivacyContextSent;
  privacyMonitoringData PrivacyContextReceived;
};

struct ServerMonitorInfo {
  std::string Service;
  std::string Method;
  rpctypes::CallInfo CallInfo;
  std::shared_ptr<const ::status::Status> Status;
  const proto2::bridge::MessageSet* ReqExt = nullptr;
  const proto2::bridge::MessageSet* EncryptedReqExt = nullptr;
  privacyMonitoringData PrivacyContextReceived;
  privacyMonitoringData PrivacyContextSent;
  int32_t ReqCompFmt = 0;
  int32_t RespCompFmt = 0;
  std::string RPCType;
  int64_t ReqMessageCounts = 0;
  int64_t RespMessageCounts = 0;
};

using ClientMonitor = std::function<void(const ClientMonitorInfo& info)>;
using ClientResponseMonitor = std::function<void(const ClientResponseMonitorInfo& info)>;
using ServerMonitor = std::function<void(const core::Context& ctx, const ServerMonitorInfo& info)>;
using ConnectErrorMonitor = std::function<void(const netaddr::Addr& addr)>;
using ConnectionFailureStatusMonitor = std::function<void()>;

// Appending to a registry, under its write lock (for an embedding program's
// initialisation). Each registry serves one event.
void AddClientRequestStartMonitor(ClientMonitor m);      // event 0
void AddClientRequestPayloadMonitor(ClientMonitor m);    // event 1
void AddClientResponseMonitor(ClientResponseMonitor m);  // event 3
void AddClientMonitor(ClientMonitor m);                  // event 4
void AddServerRequestMonitor(ServerMonitor m);           // event 5
void AddServerMonitor(ServerMonitor m);                  // event 7
void AddConnectErrorMonitor(ConnectErrorMonitor m);
void AddClientConnectionFailureStatusMonitor(ConnectionFailureStatusMonitor m);

// The call hook that serves the registries; nothing while instrumentation is
// off, nothing for events 2 and 6.
void monitorsHook(hookEvent event, Call& call, rpctrace::Payload& pay);

// "legacy" for a stream in the legacy wire format or, without a stream, a
// method marked with a stream type; "bidistreaming" for any other stream;
// else "unary". Takes the stream's lock.
std::string RPCType(const Call& call);

// Run when dialling a backend fails, and when a client connection receives a
// connection-failure status.
void runConnectErrorHook(const netaddr::Addr& addr);
void runClientConnectionFailureStatusHook();

namespace internal {
// Empties every registry (tests).
void clearMonitorsForTest();
}  // namespace internal

}  // namespace rpc
