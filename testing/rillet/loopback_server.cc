// The loopback server's connections: the upgrade answer, the security
// handshake, the channel options and the frame reader with its dispatch of
// requests to handlers, all on the RPC core's own server-side operations.
#include "testing/rillet/loopback_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/format.h"
#include "net/rpc/auth_info.h"
#include "net/rpc/client.h"
#include "net/rpc/dup_cache.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/socket.h"
#include "net/rpc/upgrade.h"
#include "testing/rillet/sockets.h"
#include "testing/rillet/test_security.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rillet {
namespace {

// The called method as the security layer's call check sees it.
class methodCallDesc final : public rpc::CallDesc {
 public:
  explicit methodCallDesc(const rpc::MethodDesc& md) : md_(md) {}
  std::string Name() const override { return md_.MethodName; }
  std::string SecurityLabel() const override { return md_.SecurityLabel; }
  std::string SecurityLevel() const override { return md_.SecurityLevel; }

 private:
  const rpc::MethodDesc& md_;
};

// The status a handler's error becomes: the one it carries, else a
// ServerError with its text.
status::Status statusOf(const core::Error& err) {
  std::optional<status::Status> st = status::FromError(err).first;
  if (st.has_value()) return *st;
  return rpcstatus::New(rpcstatus::ServerError, err.Message());
}

void setStatus(rpc::Call& call, const status::Status& st) {
  std::lock_guard lock(call.mu);
  call.status = std::make_shared<const status::Status>(st);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of header `name` in an upgrade request; empty when absent.
std::string headerValue(std::string_view request, std::string_view name) {
  size_t at = 0;
  while (at < request.size()) {
    size_t end = request.find('\n', at);
    if (end == std::string_view::npos) end = request.size();
    const std::string_view line = request.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(trim(line.substr(0, colon)), name)) {
      return trim(line.substr(colon + 1));
    }
  }
  return {};
}

// Parses a frame's payload; an empty payload may have no storage at all.
bool parsePayload(google::protobuf::MessageLite& into, const rpc::message& m) {
  const std::string_view bytes = m.pay.text();
  return into.ParseFromArray(bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()));
}

// The session's read buffer: a request frame of a few KiB arrives in one
// read (the client side's 4096 bytes would split one of 4 KiB of payload in
// two reads).
constexpr size_t kReadBufferSize = 64 * 1024;

// The minor version of "1.<digits>", at most kMaxMinorDigits digits; none
// for anything else (a sign, a number that would not fit).
constexpr size_t kMaxMinorDigits = 4;
std::optional<int32_t> minorVersion(std::string_view sent) {
  if (!sent.starts_with("1.")) return std::nullopt;
  const std::string_view digits = sent.substr(2);
  if (digits.empty() || digits.size() > kMaxMinorDigits) return std::nullopt;
  int32_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

core::Error frameError(std::string_view what, const core::Error& err) {
  return core::Errorf("loopback server: %s: %v", what, err);
}

}  // namespace

rpc::Call* serverCallOf(const core::Context& ctx) {
  auto [view, ok] = rpc::Inbound(ctx);
  if (!ok) return nullptr;
  auto* inbound = dynamic_cast<rpc::inboundCall*>(view.get());
  return inbound != nullptr ? inbound->c : nullptr;
}

// Sessions.

loopbackSession::loopbackSession(loopbackServer& server, int fd, std::string network)
    : server_(server), upgradeTimer_(kUpgradeBound, [closer = closer_] {
        std::lock_guard lock(closer->mu);
        if (closer->rw != nullptr) (void)closer->rw->Close();
      }) {
  core::Result<std::unique_ptr<rpc::netSocket>> s = rpc::netSocket::FromFD(fd, std::move(network));
  if (!s.ok()) {
    std::fprintf(stderr, "loopback server: %s\n", s.error().Message().c_str());
    std::abort();
  }
  rpc::connInitParams p;
  p.side = rpc::side{.server = true};
  p.reader = std::make_unique<rpc::bufferedReader>(**s, kReadBufferSize);
  p.laddr = (*s)->LocalAddr();
  p.raddr = (*s)->RemoteAddr();
  p.ai = std::make_unique<rpc::noAuth>(core::New("loopback server: no security on this connection"),
                                       p.raddr.String());
  p.fd = std::move(*s);
  p.tag = "loopback";
  p.allowFlowControl = true;
  sc_.conn.init(std::move(p));
  std::lock_guard lock(closer_->mu);
  closer_->rw = sc_.conn.rw.get();
}

void loopbackSession::upgradeDone() {
  {
    std::lock_guard lock(closer_->mu);
    closer_->rw = nullptr;
  }
  upgradeTimer_.Stop();
}

loopbackSession::~loopbackSession() {
  close();
  join();
}

RPC_ClientChannelOptions loopbackSession::clientOptions() {
  std::lock_guard lock(mu_);
  return clientOpts_;
}

std::string loopbackSession::upgradeRequest() {
  std::lock_guard lock(mu_);
  return request_;
}

void loopbackSession::close() {
  if (closed_.exchange(true)) return;
  sc_.conn.close();
}

void loopbackSession::join() {
  std::lock_guard lock(joinMu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  handlers_.close();
}

bool loopbackSession::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

void loopbackSession::registerRecord() {
  if (!server_.options().statusRecords || rpc::statsMgr() == nullptr) return;
  record_ = rpc::statsMgr()->NewServerConnStatus(&active_, sc_.conn.laddr.String(), sc_.conn.raddr.String());
}

void loopbackSession::removeRecord() {
  if (record_ == nullptr) return;
  // Cleared under the record's lock before the counter can go: a page that
  // still holds the record reads no counter.
  record_->SetActiveCounter(nullptr);
  rpc::statsMgr()->RemoveServerConnStatus(record_);
}

void loopbackSession::run() {
  registerRecord();
  core::Error err = upgrade();
  if (!err) err = exchangeOptions();
  upgradeDone();
  if (!err) readFrames();
  // The connection is gone: the calls still running end.
  const status::Status gone = rpcstatus::New(rpcstatus::Canceled, "loopback server: connection closed");
  {
    std::lock_guard lock(sc_.mu);
    for (auto& [id, call] : sc_.active) call->cancelServerCall(&gone);
  }
  close();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // The handlers' writes fail on the closed socket, so their threads end
  // once their calls do; then the server may let the session go.
  handlers_.close();
  removeRecord();
  done_.store(true);
  server_.sessionDone();
}

core::Error loopbackSession::upgrade() {
  rpc::bufferedReader& r = *sc_.conn.r;
  std::string request;
  for (;;) {
    const std::span<const uint8_t> seen = r.Peeked();
    const std::string_view text(reinterpret_cast<const char*>(seen.data()), seen.size());
    if (const size_t end = text.find("\n\n"); end != std::string_view::npos) {
      request = std::string(text.substr(0, end + 2));
      r.Discard(end + 2);
      break;
    }
    if (core::Error err = r.Fill()) return frameError("reading the upgrade request", err);
  }
  {
    std::lock_guard lock(mu_);
    request_ = request;
  }
  if (!request.starts_with(core::Sprintf("GET %s HTTP/1.0\n", rpc::kUpgradePath))) {
    (void)sc_.conn.rw->Write({reinterpret_cast<const uint8_t*>("HTTP/1.0 404 Not Found\n\n"), 24});
    return core::New("loopback server: not an upgrade request");
  }
  const std::string sent = headerValue(request, rpc::kProtocolVersionHeader);
  const std::optional<int32_t> parsed = minorVersion(sent);
  if (!parsed.has_value()) return core::Errorf("loopback server: bad version header %q", sent);
  int32_t version = *parsed;
  version = std::min(version, server_.options().version);
  const std::string protocol = headerValue(request, "X-Velmor-SecurityProtocol");
  std::string answer = core::Sprintf("HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.%d\n", version);
  if (!protocol.empty()) {
    const std::string offered = headerValue(request, rpc::kSecurityVersionHeader);
    const std::string first = offered.substr(0, offered.find(' '));
    if (!first.empty()) answer += core::Sprintf("%s: %s\n", rpc::kSecurityVersionHeader, first);
  }
  answer += "\n";
  auto [n, werr] = sc_.conn.rw->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
  if (werr) return frameError("writing the upgrade answer", werr);
  if (!protocol.empty()) {
    sc_.conn.AuthInfo = std::make_unique<testSecurity>(server_.options().securityProtocol);
    rpc::authIO io(sc_.conn, "", "", nullptr, nullptr, false, false);
    if (core::Error err = sc_.conn.ServerHandshake(io)) return frameError("security handshake", err);
  }
  sc_.conn.wireProtocol = version;
  return {};
}

core::Error loopbackSession::exchangeOptions() {
  RPC_Request hdr;
  rpc::readRPCReq req = rpc::startReadRPC(sc_.conn, &hdr);
  auto [m, err] = rpc::finishReadRPC(sc_.conn, req);
  if (err) return frameError("reading the client's channel options", err);
  if (record_ != nullptr) record_->RecordRequest(hdr.type(), m->pay.text().size());
  RPC_ClientChannelOptions opts;
  const bool parsed = hdr.type() == RPC_Request::CHANNEL_OPTIONS &&
                      parsePayload(opts, *m);
  rpc::msgfree(m);
  if (!parsed) return core::New("loopback server: no channel options from the client");
  {
    std::lock_guard lock(mu_);
    clientOpts_ = opts;
  }
  // Responses go out in formats the client reads: at most its ceiling, and
  // the first format alone when it names none; below that, the server's own
  // ceiling (the one it announces when a test sets one).
  const loopbackOptions& o = server_.options();
  {
    std::lock_guard lock(sc_.conn.mu);
    const int32_t ceiling = opts.has_max_payload_format() ? opts.max_payload_format().max_format()
                                                          : int32_t{rpctypes::BriskoCompressed};
    const int32_t own = o.maxPayloadFormat.value_or(sc_.conn.maxSupportedCompressionFormat.load());
    sc_.conn.maxSupportedCompressionFormat.store(std::min(ceiling, own));
  }
  if (sc_.conn.wireProtocol < 5) return {};
  RPC_ServerChannelOptions mine;
  if (o.failureDetectionDelay.has_value()) mine.mutable_failure_detection_delay()->set_fdd(*o.failureDetectionDelay);
  mine.mutable_max_payload_format()->set_max_format(o.maxPayloadFormat.value_or(rpc::highestPayloadFormat()));
  if (o.lameduck) mine.mutable_lameduck_mode()->set_in_lameduck(true);
  return sendServerOptions(std::move(mine));
}

core::Error loopbackSession::announceLameduck(bool on) {
  RPC_ServerChannelOptions opts;
  opts.mutable_lameduck_mode()->set_in_lameduck(on);
  return sendServerOptions(std::move(opts));
}

core::Error loopbackSession::sendServerOptions(RPC_ServerChannelOptions opts) {
  {
    std::lock_guard lock(sc_.conn.mu);
    opts.set_sequence_number(optionsSeq_++);
  }
  RPC_Response hdr;
  hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
  hdr.set_id(0);
  rpc::messagePtr m = rpc::msgalloc(0);
  if (const std::string protocol = sc_.conn.protocol(); !protocol.empty()) {
    m->signed_ = true;
    m->encrypted = true;
  }
  rpc::writeRPCReq req;
  req.msg = m.get();
  req.hdr = &hdr;
  req.pay = &opts;
  const rpc::writeRPCResp res = rpc::writeRPC(&sc_.conn, core::Context::Background(), req);
  rpc::msgfree(m);
  return res.st;
}

void loopbackSession::readFrames() {
  for (;;) {
    RPC_Request hdr;
    rpc::readRPCReq req = rpc::startReadRPC(sc_.conn, &hdr);
    if (req.err) return;
    auto [m, err] = rpc::finishReadRPC(sc_.conn, req);
    if (err) return;
    if (record_ != nullptr) record_->RecordRequest(hdr.type(), m->pay.text().size());
    switch (hdr.type()) {
      case RPC_Request::REQUEST:
        handleRequest(std::move(hdr), std::move(m));
        break;
      case RPC_Request::CANCEL_REQUEST:
        cancel(hdr.id());
        break;
      case RPC_Request::HEALTH_CHECK_REQUEST:
        sc_.conn.sendHealthCheck(RPC_Request::HEALTH_CHECK_RESPONSE);
        break;
      case RPC_Request::BDP_PING:
        sc_.conn.sendBdpPingMessage(true);
        break;
      case RPC_Request::STREAM_MESSAGE:
        // The one entry of stream frames: the stream side is the handler's.
        if (loopbackServer::streamHandler handler = server_.stream()) {
          handler(*this, hdr, std::move(m));
        }
        break;
      default:  // HEALTH_CHECK and the rest need no answer
        break;
    }
    rpc::msgfree(m);
  }
}

void loopbackSession::handleRequest(RPC_Request hdr, rpc::messagePtr msg) {
  // Freed by finishCall, on this reader or on a thread of the session's
  // handler pool, both of which the session joins before it goes: the call,
  // and its pointer to the session's connection, never outlive the session.
  auto* call = new rpc::Call(rpc::Call::ForServer(core::Context::Background()));
  call->conn = &sc_.conn;
  call->req = std::make_unique<RPC_Request>(std::move(hdr));
  call->id = call->req->id();
  call->remoteAddr = sc_.conn.raddr;
  *call->remotePeer = sc_.conn.RemotePeer();
  call->authInfo = sc_.conn.AuthInfo;
  call->Start = core::Now();
  call->signed_ = msg->signed_;
  call->encrypted = msg->encrypted;
  call->wireSecurityLevel = msg->wireSecurityLevel;
  call->requestFormat = call->req->payload_format();
  call->setMethod(call->req->method());
  auto [service, method] = rpc::ParseMethod(call->req->method());
  const rpc::MethodDesc* md = rpc::LookupMethod(service, method);
  rpc::ServiceImplementation* impl = md != nullptr ? server_.implementation(service) : nullptr;
  call->md = md;
  if (md != nullptr) {
    call->streaming = md->StreamType != nullptr || call->req->streaming();
    call->responseFormat = rpc::requestFormatFromDescription(md->ResponseFormat);
  }
  {
    std::lock_guard lock(sc_.mu);
    sc_.active[call->id] = call;
  }
  callBegins();
  call->runHooks(rpc::hookServerRequest, &msg->hd);

  if (impl == nullptr) {
    rpc::msgfree(msg);
    setStatus(*call, rpcstatus::New(rpcstatus::NoSuchMethodClient,
                                    core::Sprintf("loopback server: no method %s", call->req->method())));
    finishCall(call, nullptr, {});
    return;
  }
  methodCallDesc desc(*md);
  rpc::inboundCall view(call);
  const auto checked = sc_.conn.CheckCall(&view, service, &desc, sc_.conn.alreadyReportedUsage.load());
  if (checked.second) {
    rpc::msgfree(msg);
    setStatus(*call, statusOf(checked.second));
    finishCall(call, nullptr, {});
    return;
  }
  std::optional<rpc::dupKey> key;
  if (call->req->suppress_dups()) {
    key = rpc::dupKey{.id = call->id, .method = call->req->method(), .caller = rpc::callerOf(sc_.conn)};
  }
  // A pool's job is copyable: the frame travels in a shared holder.
  auto held = std::make_shared<rpc::messagePtr>(std::move(msg));
  handlers_.run([this, call, md, impl, held, key = std::move(key)]() mutable {
    serveCall(call, md, impl, std::move(*held), std::move(key));
  });
}

void loopbackSession::serveCall(rpc::Call* call, const rpc::MethodDesc* md, rpc::ServiceImplementation* impl,
                                rpc::messagePtr msg, std::optional<rpc::dupKey> key) {
  std::unique_ptr<google::protobuf::Message> request(md->ArgumentType->New());
  const bool parsed = parsePayload(*request, *msg);
  rpc::msgfree(msg);
  if (!parsed) {
    setStatus(*call, rpcstatus::New(rpcstatus::ClientError,
                                    core::Sprintf("loopback server: cannot parse the request of %s", call->Method())));
    finishCall(call, nullptr, {});
    return;
  }
  std::shared_ptr<rpc::dupEntry> entry;
  if (key.has_value()) {
    auto started = rpc::dup().startRequest(rpc::Call::Context(call), *key);
    if (auto* answer = std::get_if<rpc::dupCache::answer>(&started)) {
      server_.fromCache_.fetch_add(1);
      if (answer->Error) setStatus(*call, statusOf(answer->Error));
      finishCall(call, nullptr, answer->Pay);
      return;
    }
    if (auto* failed = std::get_if<core::Error>(&started)) {
      setStatus(*call, statusOf(*failed));
      finishCall(call, nullptr, {});
      return;
    }
    entry = std::get<rpc::dupCache::handle>(started).entry;
  }
  const core::Error err = md->Handler(impl, call, request.get());
  server_.countHandled(call->Method());
  if (err) setStatus(*call, statusOf(err));
  finishCall(call, entry.get(), {});
}

void loopbackSession::finishCall(rpc::Call* call, rpc::dupEntry* entry, std::string_view payload) {
  auto [m, err] = call->sendResponse(entry, payload, core::Now() - call->Start, true, nullptr);
  if (m != nullptr) call->runHooks(rpc::hookServerResponse, &m->hd);
  rpc::msgfree(m);
  {
    std::lock_guard lock(sc_.mu);
    if (auto it = sc_.active.find(call->id); it != sc_.active.end() && it->second == call) sc_.active.erase(it);
  }
  delete call;
  callEnds();
  server_.countFinished();
}

void loopbackSession::cancel(uint64_t id) {
  const status::Status st = rpcstatus::New(rpcstatus::Canceled, "loopback server: canceled by the client");
  // The active entry is the session's reference to the call: finishCall
  // removes it under the same lock before the call is freed, so a call found
  // here lives until the cancellation returns.
  std::lock_guard lock(sc_.mu);
  if (auto it = sc_.active.find(id); it != sc_.active.end()) it->second->cancelServerCall(&st);
}

// The server.

std::unique_ptr<loopbackServer> loopbackServer::tcp(loopbackOptions options) {
  std::string address;
  const int fd = listenLoopback(64, address, "loopback server");
  return std::unique_ptr<loopbackServer>(new loopbackServer(fd, "tcp", address, std::move(options)));
}

std::unique_ptr<loopbackServer> loopbackServer::unix(const std::string& path, loopbackOptions options) {
  return std::unique_ptr<loopbackServer>(
      new loopbackServer(listenUnix(path, 64, "loopback server"), "unix", path, std::move(options)));
}

loopbackServer::loopbackServer(int listener, std::string network, std::string address, loopbackOptions options)
    : listener_(listener), network_(std::move(network)), address_(std::move(address)), options_(std::move(options)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(reap_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("loopback server: pipe");
    std::abort();
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

loopbackServer::~loopbackServer() {
  (void)::write(wake_[1], "x", 1);
  acceptor_.join();
  std::vector<std::shared_ptr<loopbackSession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = sessions_;
  }
  for (const auto& s : sessions) s->close();
  for (const auto& s : sessions) s->join();
  ::close(listener_);
  // The socket's file is ours: a server made again at the same path would
  // otherwise find the address in use.
  if (network_ == "unix") ::unlink(address_.c_str());
  for (const int fd : {wake_[0], wake_[1], reap_[0], reap_[1]}) ::close(fd);
}

void loopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[3] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {reap_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) reap();
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Not made with its holder in one block: a weak holder left in byOrder_
    // keeps only the count, not the session's memory.
    std::shared_ptr<loopbackSession> session(new loopbackSession(*this, fd, network_));
    loopbackSession& started = *session;
    {
      // Listed before its reader runs: a client that came up through the
      // session finds it among those announcements and closes reach. The
      // reader is started under the lock too, so whoever finds the session
      // in the list (and joins it) sees its thread.
      std::lock_guard lock(mu_);
      byOrder_.push_back(session);
      sessions_.push_back(std::move(session));
      started.reader_ = std::thread([&started] { started.run(); });
      cv_.notify_all();
    }
  }
}

void loopbackServer::sessionDone() {
  // A full pipe already holds a wake-up.
  (void)!::write(reap_[1], "r", 1);
}

void loopbackServer::reap() {
  char drain[64];
  while (::read(reap_[0], drain, sizeof drain) > 0) {
  }
  std::vector<std::shared_ptr<loopbackSession>> over;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : sessions_) {
      if (s->done_.load()) over.push_back(s);
    }
  }
  // Their readers are past their last step: the joins return at once.
  for (const auto& s : over) s->join();
  // Listed until joined and gone, so a waiter for fewer sessions finds
  // their threads ended and their memory freed.
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const std::shared_ptr<loopbackSession>& s) {
    return std::find(over.begin(), over.end(), s) != over.end();
  });
  over.clear();
  cv_.notify_all();
}

size_t loopbackServer::sessionsHeld() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool loopbackServer::awaitSessionsHeld(size_t n, core::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sessions_.size() <= n; });
}

void loopbackServer::awaitLetGo(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return byOrder_.size() >= n; });
  // Compared by owner, without a share: the waiter never holds the session.
  const std::weak_ptr<loopbackSession> which = byOrder_[n - 1];
  cv_.wait(lock, [&] {
    return std::none_of(sessions_.begin(), sessions_.end(), [&](const std::shared_ptr<loopbackSession>& s) {
      return !s.owner_before(which) && !which.owner_before(s);
    });
  });
}

void loopbackServer::serve(const std::string& service, rpc::ServiceImplementation* impl) {
  std::lock_guard lock(mu_);
  impls_[service] = impl;
}

void loopbackServer::setStreamHandler(streamHandler handler) {
  std::lock_guard lock(mu_);
  stream_ = std::move(handler);
}

std::shared_ptr<loopbackSession> loopbackServer::awaitSession(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return byOrder_.size() >= n; });
  return byOrder_[n - 1].lock();
}

size_t loopbackServer::accepted() {
  std::lock_guard lock(mu_);
  return byOrder_.size();
}

void loopbackServer::announceLameduck(bool on) {
  std::vector<std::shared_ptr<loopbackSession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = sessions_;
  }
  for (const auto& s : sessions) {
    if (!s->ended()) (void)s->announceLameduck(on);
  }
}

void loopbackServer::closeConnections() {
  std::vector<std::shared_ptr<loopbackSession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = sessions_;
  }
  for (const auto& s : sessions) s->close();
}

int64_t loopbackServer::handled(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = handled_.find(method);
  return it != handled_.end() ? it->second : 0;
}

void loopbackServer::awaitFinished(int64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_ >= n; });
}

void loopbackServer::countFinished() {
  std::lock_guard lock(mu_);
  ++finished_;
  cv_.notify_all();
}

int64_t loopbackServer::answeredFromCache() { return fromCache_.load(); }

rpc::ServiceImplementation* loopbackServer::implementation(const std::string& service) {
  std::lock_guard lock(mu_);
  auto it = impls_.find(service);
  return it != impls_.end() ? it->second : nullptr;
}

loopbackServer::streamHandler loopbackServer::stream() {
  std::lock_guard lock(mu_);
  return stream_;
}

void loopbackServer::countHandled(const std::string& method) {
  std::lock_guard lock(mu_);
  ++handled_[method];
}

}  // namespace rillet
