// The monitor registries and the hook that serves them.
#include "net/rpc/call_monitors.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/context_object.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "privacy/context/monitoringdata/monitoringdata.h"

namespace rpc {
namespace {

// Keeps one locked list of monitors per event and feeds them from the call's hooks. A program
// appends through the Add functions; monitorsHook then picks the list for an event, returns early
// if it is empty, gathers the facts from the call and runs the monitors in the order they were
// added. The two connection-failure lists bypass monitorsHook and have run functions of their own.
// A list's lock stays held, shared, while its monitors run, so a monitor must not append to its
// own list, and calls on several threads can be inside one monitor together.
template <typename Fn>
struct monitorList {
  std::shared_mutex mu;
  std::vector<Fn> list;  // under mu

  void add(Fn fn) {
    std::unique_lock lock(mu);
    list.push_back(std::move(fn));
  }
  bool empty() {
    std::shared_lock lock(mu);
    return list.empty();
  }
  template <typename... Args>
  void run(const Args&... args) {
    std::shared_lock lock(mu);
    for (const Fn& fn : list) fn(args...);
  }
  void clear() {
    std::unique_lock lock(mu);
    list.clear();
  }
};

// Each list has its own lock, so appending to one does not wait for monitors running from another.
struct monitorRegistries {
  monitorList<ClientMonitor> clientRequestStart;
  monitorList<ClientMonitor> clientRequestPayload;
  monitorList<ClientResponseMonitor> clientResponse;
  monitorList<ClientMonitor> client;
  monitorList<ServerMonitor> serverRequest;
  monitorList<ServerMonitor> server;
  monitorList<ConnectErrorMonitor> connectError;
  monitorList<ConnectionFailureStatusMonitor> clientConnectionFailureStatus;
};

monitorRegistries& monitors() {
  // Initialised once, even when threads race to the first use, and never deleted, so calls still
  // running at program exit find it alive.
  static auto* all = new monitorRegistries();
  return *all;
}

// The privacy facts of a request or response header.
template <typename Header>
monitoringdata::HeaderView headerView(const Header& h) {
  // The view only points into the header and copies no privacy context, so it must not outlive h.
  monitoringdata::HeaderView view;
  view.has_stream_header = h.has_stream_header();
  if (view.has_stream_header && h.stream_header().has_privacy_context()) {
    view.stream_privacy_context = &h.stream_header().privacy_context();
  }
  if (h.has_privacy_context()) view.privacy_context = &h.privacy_context();
  return view;
}

privacyMonitoringData fromRequest(const Call& call) {
  const core::Context own = core::ContextFromObject(call.ctx);
  // Before a request header exists a null view is passed, rather than a view with nothing set.
  if (call.req == nullptr) return monitoringdata::FromRequest(own, nullptr);
  const monitoringdata::HeaderView view = headerView(*call.req);
  return monitoringdata::FromRequest(own, &view);
}

ClientMonitorInfo clientInfo(Call& call) {
  ClientMonitorInfo info;
  // The client side reports monitoringName where serverInfo reports the service field itself.
  info.Service = call.monitoringName;
  info.Method = call.methodName;
  info.CallInfo = callInfo(call);
  info.Status = call.status;
  return info;
}

ServerMonitorInfo serverInfo(Call& call) {
  ServerMonitorInfo info;
  info.Service = call.service;
  info.Method = call.methodName;
  info.CallInfo = callInfo(call);
  info.Status = call.status;
  // These are bare pointers into sets the call owns, so a monitor may read them while it runs but
  // must not keep them.
  info.ReqExt = call.ReqExt.get();
  info.EncryptedReqExt = call.EncryptedReqExt.get();
  return info;
}

}  // namespace

void AddClientRequestStartMonitor(ClientMonitor m) { monitors().clientRequestStart.add(std::move(m)); }
void AddClientRequestPayloadMonitor(ClientMonitor m) { monitors().clientRequestPayload.add(std::move(m)); }
void AddClientResponseMonitor(ClientResponseMonitor m) { monitors().clientResponse.add(std::move(m)); }
void AddClientMonitor(ClientMonitor m) { monitors().client.add(std::move(m)); }
void AddServerRequestMonitor(ServerMonitor m) { monitors().serverRequest.add(std::move(m)); }
void AddServerMonitor(ServerMonitor m) { monitors().server.add(std::move(m)); }
void AddConnectErrorMonitor(ConnectErrorMonitor m) { monitors().connectError.add(std::move(m)); }
void AddClientConnectionFailureStatusMonitor(ConnectionFailureStatusMonitor m) {
  monitors().clientConnectionFailureStatus.add(std::move(m));
}

std::string RPCType(const Call& call) {
  // An existing stream decides by its wire format alone; the method's stream flag counts only
  // without one, and a call with neither stream nor descriptor is "unary".
  if (streamImpl* stream = call.bidiStream.get()) {
    // Hooks run with the call's lock held, which comes before the stream's.
    std::lock_guard lock(stream->mu);
    return stream->isLegacyStreamWireFormat ? "legacy" : "bidistreaming";
  }
  if (call.md != nullptr && (call.md->OptionalFields & MDStreamType) != 0) return "legacy";
  return "unary";
}

void monitorsHook(hookEvent event, Call& call, rpctrace::Payload&) {
  if (!EnableInstrumentation) return;
  monitorRegistries& all = monitors();
  // The infos (call facts, privacy data) are built only for a registry that
  // holds a monitor.
  switch (event) {
    case hookClientRequestStart:
      // A monitor added between the empty check and the run is still served, since run takes the
      // lock again and reads the list afresh.
      if (!all.clientRequestStart.empty()) all.clientRequestStart.run(clientInfo(call));
      return;
    case hookClientRequestPayload: {
      if (all.clientRequestPayload.empty()) return;
      ClientMonitorInfo info;
      // Only the privacy data is filled for this event; service, method and status keep their
      // defaults.
      info.PrivacyContextSent = fromRequest(call);
      all.clientRequestPayload.run(info);
      return;
    }
    case hookClientResponse: {
      if (all.clientResponse.empty()) return;
      ClientResponseMonitorInfo info;
      // Dereferenced unchecked: whoever raises this event must have set resp, and the same holds
      // for the server response below.
      const monitoringdata::HeaderView view = headerView(*call.resp);
      info.PrivacyContextReceived = monitoringdata::FromResponseClient(core::ContextFromObject(call.ctx), &view);
      all.clientResponse.run(info);
      return;
    }
    case hookClientFinished: {
      if (all.client.empty()) return;
      ClientMonitorInfo info = clientInfo(call);
      info.ReqCompFmt = GetPayloadFormat(call, true);
      info.RespCompFmt = GetPayloadFormat(call, false);
      info.RPCType = RPCType(call);
      info.ReqMessageCounts = call.numMessageSend;
      info.RespMessageCounts = call.numMessageRecv;
      all.client.run(info);
      return;
    }
    case hookServerRequest:
      if (!all.serverRequest.empty()) all.serverRequest.run(Call::Context(&call), serverInfo(call));
      return;
    case hookServerResponse: {
      if (all.server.empty()) return;
      ServerMonitorInfo info = serverInfo(call);
      // The directions mirror the client's: a server received the request and sent the response,
      // so the request header feeds the received side.
      info.PrivacyContextReceived = fromRequest(call);
      const monitoringdata::HeaderView view = headerView(*call.resp);
      info.PrivacyContextSent = monitoringdata::FromResponseServer(&view);
      info.ReqCompFmt = GetPayloadFormat(call, true);
      info.RespCompFmt = GetPayloadFormat(call, false);
      info.RPCType = RPCType(call);
      info.ReqMessageCounts = call.numMessageSend;
      info.RespMessageCounts = call.numMessageRecv;
      all.server.run(Call::Context(&call), info);
      return;
    }
    // Listed by name with no default case, so a compiler that checks switches can point out a
    // newly added event.
    case hookClientStreamReply:
    case hookServerStreamReply:
      return;
  }
}

// EnableInstrumentation is not consulted here, so connection monitors run even while call monitors
// are off. No empty check is needed, as no info is built.
void runConnectErrorHook(const netaddr::Addr& addr) { monitors().connectError.run(addr); }

void runClientConnectionFailureStatusHook() { monitors().clientConnectionFailureStatus.run(); }

namespace internal {
void clearMonitorsForTest() {
  // The lists are emptied one after another, each under its own lock, so a call running meanwhile
  // may find some cleared and others not. A new registry must be added here too.
  monitorRegistries& all = monitors();
  all.clientRequestStart.clear();
  all.clientRequestPayload.clear();
  all.clientResponse.clear();
  all.client.clear();
  all.serverRequest.clear();
  all.server.clear();
  all.connectError.clear();
  all.clientConnectionFailureStatus.clear();
}
}  // namespace internal

}  // namespace rpc
