// The loopback server's stream side: server calls made from the first stream
// message of a call, their stream objects, sending tasks and handlers.
#include "testing/rillet/loopback_stream.h"

#include <optional>
#include <variant>

#include "core/clock.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/conn.h"
#include "net/rpc/holds.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rillet {
namespace {

// The descriptor of a stream nobody serves: every direction without limits.
const rpc::StreamDesc& unservedDesc() {
  static const rpc::StreamDesc* desc = [] {
    auto* d = new rpc::StreamDesc;
    d->StreamName = "unserved";
    return d;
  }();
  return *desc;
}

// The stream `name` of `service` as the service registered it; null when
// there is none.
const rpc::StreamDesc* registeredStream(const std::string& service, const std::string& name) {
  const rpc::ServiceDesc* sd = rpc::LookupService(service);
  if (sd == nullptr) return nullptr;
  for (const rpc::StreamDesc& desc : sd->Streams) {
    if (desc.StreamName == name) return &desc;
  }
  return nullptr;
}

// True when the stream's sending task holds no data and no half-close to
// write and has finished every write it started. The caller holds `mu`.
bool drainedLocked(const rpc::streamImpl& s, int64_t written) {
  for (const rpc::streamCmd& cmd : s.send) {
    if (std::holds_alternative<rpc::sendCmd>(cmd) || std::holds_alternative<std::shared_ptr<rpc::closeSendCmd>>(cmd)) {
      return false;
    }
  }
  return written == s.numSend;
}

}  // namespace

// One stream: its session, the server call, which holds the stream object,
// and the count of messages its sending task has written. The open list, the
// sending task and the handler's task each hold a share of it, so the call
// lives while any of them may reach it; the session's active entry is removed
// under the session's lock before the handler's task lets its share go. The
// session may end on its own meanwhile (its reader cancels the call and the
// server lets the session go), but its share here keeps the connection the
// call writes through (`call->conn`) and the active list the handler's task
// leaves until the last of these tasks is done.
struct loopbackStreams::served {
  std::shared_ptr<loopbackSession> session;
  std::unique_ptr<rpc::Call> call;
  std::shared_ptr<rpc::streamImpl> stream;
  int64_t written = 0;                // under stream->mu
  std::condition_variable wroteOne;   // waited on with stream->mu
};

loopbackStreams::loopbackStreams(loopbackServer& server) : server_(server) {
  server_.setStreamHandler([this](loopbackSession& session, RPC_Request& hdr, rpc::messagePtr msg) {
    onFrame(session, hdr, std::move(msg));
  });
}

loopbackStreams::~loopbackStreams() {
  // First no reader takes this side as its stream handler any more: one that
  // took it before belongs to a session accepted by now, which is closed and
  // joined below, however late it came. A session accepted later never
  // reaches this side and is left to the server.
  server_.setStreamHandler(nullptr);
  rpc::holdPoint()("loopback streams close their sessions");
  // Their readers end, and the calls still open are cancelled, which aborts
  // their streams and ends their sending tasks. A session already let go
  // was joined by the server.
  std::vector<std::shared_ptr<loopbackSession>> sessions;
  for (size_t n = server_.accepted(); n > 0; --n) {
    if (std::shared_ptr<loopbackSession> session = server_.awaitSession(n)) sessions.push_back(std::move(session));
  }
  for (const auto& session : sessions) session->close();
  for (const auto& session : sessions) session->join();
  rpc::holdPoint()("loopback streams join their tasks");
  // No reader runs open() any more: the stream tasks are all listed.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

void loopbackStreams::handle(const std::string& method, streamMethod handler, const rpc::StreamDesc* desc) {
  std::lock_guard lock(mu_);
  methods_[method] = methodEntry{.handler = std::move(handler), .desc = desc};
}

void loopbackStreams::observe(observer o) {
  std::lock_guard lock(mu_);
  observer_ = std::move(o);
}

void loopbackStreams::awaitEnded(int64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ >= n; });
}

loopbackStreams::methodEntry loopbackStreams::lookup(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = methods_.find(method);
  return it != methods_.end() ? it->second : methodEntry{};
}

void loopbackStreams::onFrame(loopbackSession& session, RPC_Request& hdr, rpc::messagePtr msg) {
  std::shared_ptr<served> s;
  observer seen;
  {
    std::lock_guard lock(mu_);
    seen = observer_;
    if (auto it = open_.find({&session, hdr.id()}); it != open_.end()) s = it->second;
  }
  if (seen) seen(hdr.id(), true, hdr.stream_header());
  if (s != nullptr) {
    (void)s->stream->recvIncoming(hdr.stream_header(), std::move(msg));
    return;
  }
  // Only a call's first message names its method; anything else belongs to
  // a stream that has ended.
  if (!hdr.has_method()) {
    rpc::msgfree(msg);
    return;
  }
  open(session, hdr, std::move(msg));
}

void loopbackStreams::open(loopbackSession& session, RPC_Request& hdr, rpc::messagePtr msg) {
  rpc::serverConn& sc = session.serverConn();
  auto s = std::make_shared<served>();
  s->session = session.shared_from_this();
  // Made in place: a call is neither copied nor moved.
  s->call = std::unique_ptr<rpc::Call>(new rpc::Call(rpc::Call::ForServer(core::Context::Background())));
  rpc::Call& call = *s->call;
  call.conn = &sc.conn;
  call.req = std::make_unique<RPC_Request>(hdr);
  call.id = hdr.id();
  call.remoteAddr = sc.conn.raddr;
  *call.remotePeer = sc.conn.RemotePeer();
  call.authInfo = sc.conn.AuthInfo;
  call.Start = core::Now();
  call.signed_ = msg->signed_;
  call.encrypted = msg->encrypted;
  call.wireSecurityLevel = msg->wireSecurityLevel;
  call.requestFormat = hdr.payload_format();
  call.bidiStreaming = true;
  call.setMethod(hdr.method());

  methodEntry entry = lookup(hdr.method());
  if (entry.handler && entry.desc == nullptr) {
    auto [service, name] = rpc::ParseMethod(hdr.method());
    entry.desc = registeredStream(service, name);
  }
  if (!entry.handler || entry.desc == nullptr) {
    const std::string text = core::Sprintf("loopback server: no stream method %s", hdr.method());
    entry.handler = [text](const core::Context&, rpctypes::Stream&) {
      return rpcstatus::New(rpcstatus::NoSuchMethodClient, text).Err();
    };
    entry.desc = &unservedDesc();
  }
  call.responseFormat = rpc::requestFormatFromDescription(entry.desc->ResponseFormat);
  s->stream = rpc::newStream(call, *entry.desc, true);
  s->stream->initPeer(*call.remotePeer, call.remoteAddr);
  {
    std::lock_guard lock(sc.mu);
    sc.active[call.id] = &call;
  }
  session.callBegins();
  rpc::holdPoint()("loopback stream opens");
  {
    std::lock_guard lock(mu_);
    open_[{&session, call.id}] = s;
    tasks_.emplace_back([s, seen = observer_] {
      const rpc::streamWriter write = rpc::serverStreamWriter(*s->call);
      s->stream->runSender([&](const rpc::StreamHeader& h, rpc::messagePtr payload) {
        if (seen) seen(s->call->id, false, h);
        rpc::holdPoint()("loopback stream writes");
        const core::Error err = write(h, std::move(payload));
        std::lock_guard held(s->stream->mu);
        ++s->written;
        s->wroteOne.notify_all();
        return err;
      });
    });
    tasks_.emplace_back([this, s, handler = std::move(entry.handler)] { serve(s, handler); });
  }
  // The first message is the call's request.
  call.runHooks(rpc::hookServerRequest, &msg->hd);
  {
    std::lock_guard lock(s->stream->mu);
    s->stream->serverReady = true;
    s->stream->serverCond.notify_all();
  }
  (void)s->stream->recvIncoming(hdr.stream_header(), std::move(msg));
}

void loopbackStreams::serve(const std::shared_ptr<served>& s, const streamMethod& handler) {
  rpc::streamImpl& stream = *s->stream;
  const core::Error err = handler(rpc::Call::Context(s->call.get()), stream);
  if (err) {
    {
      std::unique_lock lock(stream.mu);
      s->wroteOne.wait(lock, [&] { return stream.abortStatus != nullptr || drainedLocked(stream, s->written); });
    }
    stream.Abort(err);
  } else {
    // A handler that half-closed itself gets "stream closed" here.
    (void)stream.CloseSend();
  }
  {
    std::unique_lock lock(stream.mu);
    stream.senderCond.wait(lock, [&] { return stream.senderDone; });
  }
  // The stream's end is the call's final response: the response hook runs
  // (the request trace ends, the statistics count the call), with the
  // handler's error as the call's status.
  if (err) {
    std::optional<status::Status> st = status::FromError(err).first;
    std::lock_guard lock(s->call->mu);
    s->call->status = std::make_shared<const status::Status>(
        st.has_value() ? *st : rpcstatus::New(rpcstatus::ServerError, err.Message()));
  }
  s->call->runHooks(rpc::hookServerResponse, nullptr);
  // Still open to the client's messages until it leaves the open list.
  rpc::holdPoint()("loopback stream's call answered");
  s->session->callEnds();
  rpc::serverConn& sc = s->session->serverConn();
  {
    std::lock_guard lock(sc.mu);
    if (auto it = sc.active.find(s->call->id); it != sc.active.end() && it->second == s->call.get()) {
      sc.active.erase(it);
    }
  }
  std::lock_guard lock(mu_);
  open_.erase({s->session.get(), s->call->id});
  ++ended_;
  cv_.notify_all();
}

}  // namespace rillet
