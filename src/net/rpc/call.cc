// The call record: its accessors, status handling, reset and naming.
#include "net/rpc/call.h"

#include <atomic>

#include "base/log/log.h"
#include "core/context_object.h"
#include "net/loadshedding/proto/request_qos.pb.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_error.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/wire_message.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/handle.h"
#include "core/timer.h"
#include "util/status/classify.h"

namespace rpc {

// A plain bool that `Err` reads without synchronization of its own: the lock held there belongs to
// one call and does not order a write made elsewhere. Hence the rule that it is set before the
// first call.
bool EnableClientErrorInfo = false;

// Members are initialized in the order the class declares them, whatever this list says. `ctx` is
// declared before `parentCtx`, so it gets `parent` before that is moved from; swapping the
// declarations would hand the call context a moved-from value.
Call::Call(std::shared_ptr<ClientConn> channel, core::Context parent)
    : remotePeer(std::make_unique<rpctypes::Peer>()),
      resp(std::make_unique<RPC_Response>()),
      effectiveQOS(std::make_unique<netqos::Class>()),
      traceAuth(std::make_unique<rpctrace::Auth>()),
      traceLifetime(std::make_unique<rpctrace::Lifetime>()),
      traceNetwork(std::make_unique<rpctrace::Network>()),
      traceStream(std::make_unique<rpctrace::StreamState>()),
      self(std::make_shared<callRef>(this)),
      span(std::make_shared<::trace::Span>()),
      ctx(std::make_shared<callContext>(this, parent)),
      parentCtx(std::move(parent)),
      client(std::move(channel)) {
  if (client == nullptr) return;
  interceptor = client->interceptor;
}

void Call::watchChannelClose() {
  // A holder's call keeps nobody's channel open, and the close waits for the
  // task that may be running it (the address updater's): it ends with the
  // closing status as soon as the close begins, whatever it waits for.
  if (client == nullptr || client->isUser(client)) return;
  stopWatchClose = client->closeBegun.OnClose([ref = self] {
    (void)ref->with([](Call& call) { call.cancelRequest(*core::As<::status::Status>(statusClosing())); });
  });
}

Call::~Call() {
  // Stopping the timer and the watches does not wait for a run already begun, so this step alone
  // does not end access to the call. `holds.end` below closes that gap, and must come before the
  // members are destroyed.
  revokeHolds();
  // Views, the timer's and the watch's runs answer "ended" from here on; a
  // use in progress is short (an accessor, a cancellation) and waited for.
  self->holds.end("rpc.Call");
  // `req` is declared after `ReqExt` and so is destroyed first. Were the set still attached, the
  // header would free it and `ReqExt` would free it a second time.
  releaseSharedReqExt();
}

void Call::revokeHolds() {
  if (deadlineTimer != nullptr) deadlineTimer->Stop();
  // The exchange empties the member before the operation runs, so calling revokeHolds again does
  // not unregister twice.
  if (stopWatchParent) (void)std::exchange(stopWatchParent, nullptr)();
  if (stopWatchClose) (void)std::exchange(stopWatchClose, nullptr)();
}

namespace {
// One stack per thread, linked through the marks' `outer_` pointers. With marks A then B, B's
// `outer_` is A; destroying B makes A innermost again, and destroying A restores null. Marks must
// therefore end on the thread that made them, in reverse order.
thread_local const onCallPath* innermostPath = nullptr;
}  // namespace

onCallPath::onCallPath(const Call& call) : call_(call), outer_(innermostPath) { innermostPath = this; }

onCallPath::~onCallPath() { innermostPath = outer_; }

const onCallPath* onCallPath::innermost() { return innermostPath; }

void Call::releaseSharedReqExt() {
  // The address comparison limits the release to the set `ReqExt` owns; extensions the header owns
  // itself stay with it. The release gives up the pointer without freeing or copying the set, and
  // clears the field, so a repeated call finds nothing to do.
  if (req != nullptr && ReqExt != nullptr && req->has_request_extensions() &&
      &req->request_extensions() == ReqExt.get()) {
    (void)req->unsafe_arena_release_request_extensions();
  }
}

Call Call::ForClient(const std::shared_ptr<ClientConn>& channel, core::Context parent) {
  if (channel == nullptr || !channel->onOwnTask()) return Call(channel, std::move(parent));
  return Call(channel->shared_from_this(), std::move(parent));
}

Call Call::ForClient(ClientConn* channel, core::Context parent) {
  if (channel == nullptr) return Call(nullptr, std::move(parent));
  std::shared_ptr<ClientConn> user = channel->onOwnTask() ? nullptr : channel->user();
  // Once the last user went, the call holds the closing channel and ends
  // with its status.
  return Call(user != nullptr ? std::move(user) : channel->shared_from_this(), std::move(parent));
}

// The call can be neither copied nor moved: `self` and `ctx` are built with its address. Returning
// the constructor expression directly builds the call in the caller's storage, so that address
// stays right; the same holds for both ForClient forms.
Call Call::ForServer(core::Context parent) { return Call(nullptr, std::move(parent)); }

core::Context Call::Context(const Call* call) {
  if (call == nullptr) {
    logging::Fatal("cannot get context from a nil *rpc.Call; this indicates API misuse");
  }
  if (call->client != nullptr) return call->parentCtx;
  if (call->userCtx.has_value()) return *call->userCtx;
  return core::ContextFromObject(call->ctx);
}

// `ctx` is left alone, so the call context still has the parent it was made with. ClientInit is
// the one that replaces it.
void Call::InternalSetContext(core::Context context) {
  parentCtx = context;
  userCtx = std::move(context);
}

void Call::ClientInit(const Client& /*stub*/, core::Context context) {
  parentCtx = context;
  ctx = std::make_shared<callContext>(this, std::move(context));
}

std::string Call::Method() const {
  if (client != nullptr) return "/" + service + "." + methodName;
  if (req == nullptr || !req->has_method()) return "";
  return req->method();
}

bool Call::Signed() const {
  if (client != nullptr) logging::Fatal("rpc: Signed only available in Server");
  return signed_;
}

int32_t Call::SecurityLevel() const {
  if (encrypted) return 2;
  if (signed_) return 1;
  return 0;
}

// `mu` is not recursive, so on a client call this must not run on a thread that already holds it,
// such as one running the call's hooks. SchedulingHash, `Err` and LegacyStatus have the same
// limit.
rpctypes::Peer Call::RemotePeer() {
  if (client == nullptr) return *remotePeer;
  std::lock_guard lock(mu);
  return *remotePeer;
}

netaddr::Addr Call::LocalAddr() const {
  if (conn == nullptr) logging::Fatal("rpc: LocalAddr only available in Server");
  return conn->laddr;
}

bool Call::StreamingOmbrox() const {
  if (conn == nullptr) logging::Fatal("rpc: StreamingOmbrox only available in Server");
  return conn->streamingOmbrox;
}

uint64_t Call::SchedulingHash() {
  if (client == nullptr) return schedulingHash;
  std::lock_guard lock(mu);
  return schedulingHash;
}

bool Call::AlwaysSendCreds() const { return client != nullptr && client->alwaysSendCreds; }

// A method descriptor settles the answer even when it says false; the stream descriptor is not
// consulted then. Compare packageName, where an empty name falls through.
bool Call::EndUserCredsRequested() const {
  if (md != nullptr) return md->EndUserCredsRequested;
  if (sd != nullptr) return sd->EndUserCredsRequested;
  return false;
}

void Call::InternalSetSecurityStats(std::shared_ptr<securitystats::Stats> stats) {
  securityStats = std::move(stats);
}

void Call::tracef(std::string text, std::source_location where) {
  if (client != nullptr) logging::Fatal("rpc: Tracef only available in Server");
  const std::unique_lock lock = lockUnlessRunningHooks();
  // The text is passed as an argument, not as the format, so percent signs in it are not
  // interpreted a second time.
  if (trace != nullptr) trace->Printf(logging::FormatAt("%s", where), text);
}

void Call::LazyLog(std::shared_ptr<requestz::Payload> text, bool sensitive) {
  if (client != nullptr) logging::Fatal("rpc: LazyLog only available in Server");
  const std::unique_lock lock = lockUnlessRunningHooks();
  if (trace != nullptr) trace->LazyLog(std::move(text), sensitive);
}

core::Error Call::Err() {
  std::lock_guard lock(mu);
  if (status == nullptr || status->ok()) return {};
  if (EnableClientErrorInfo) return core::Error(std::make_shared<callError>(service, methodName, *status));
  return status->Err();
}

rpcstatus::Legacy Call::LegacyStatus() {
  std::lock_guard lock(mu);
  return rpcstatus::LegacyStatus(status.get());
}

std::string Call::String() const {
  const char* side = client != nullptr ? "client" : "server";
  if (atomicStarted.load() == 0) return core::Sprintf("rpc.Call(not started, %s)", side);
  return core::Sprintf("rpc.Call(/%s.%s, #%016x, %s)", service, methodName, id, side);
}

core::Error Call::setStatus(int32_t code, std::string_view msg) {
  std::lock_guard lock(mu);
  return setStatusLocked(code, msg);
}

core::Error Call::setStatusLocked(int32_t code, std::string_view msg) {
  // Each change makes a new immutable status instead of editing the old one, so whoever shares the
  // earlier object still sees it whole. Code 0 also stores an object: success may be a null
  // `status` or an OK one, and `Err` checks for both.
  status = std::make_shared<const ::status::Status>(rpcstatus::New(code, msg));
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: setStatus(%s)", *this, *status);
  if (status->ok()) return {};
  return status->Err();
}

std::optional<net::loadshedding::RequestQoS_Criticality> Call::getRPCHeaderCriticality() const {
  if (req == nullptr || !req->has_criticality()) return std::nullopt;
  const int32_t value = req->criticality();
  // The header carries a bare integer, so a peer can send a number outside the enum. It is checked
  // before the cast, and an unknown value is answered like a missing one.
  if (net::loadshedding::RequestQoS_Criticality_IsValid(value)) {
    return static_cast<net::loadshedding::RequestQoS_Criticality>(value);
  }
  if (const logging::Verbose v = logging::V(1)) {
    v.Infof("RPC request %x contained invalid criticality value %d, ignoring.", req->id(), value);
  }
  return std::nullopt;
}

// `args` and `reply` belong to the caller and are only forgotten, while the owned messages are
// freed. The status, names, ID and timings are not touched, so `Err` and `String` still answer
// afterwards.
void Call::clear() {
  inter.reset();
  args = nullptr;
  reply = nullptr;
  rpc::eventQueue::clear(eventQueue.get());
  streamQueue.reset();
  if (req != nullptr) {
    // The per-attempt fields; the method, type, payload format, criticality
    // and privacy context stay for the call's hooks.
    req->clear_id();
    req->clear_deadline();
    req->clear_suppress_dups();
    req->clear_trace_mask();
    req->clear_global_id();
    req->clear_traced_info();
    req->clear_numora_context();
    req->clear_desired_format();
    req->clear_sec_header();
    // Must precede clear_request_extensions, which would otherwise act on the set `ReqExt` owns.
    // After the release `ReqExt` keeps its contents, and the clear affects only extensions the
    // header owns.
    releaseSharedReqExt();
    req->clear_request_extensions();
    req->clear_encrypted_extensions();
    req->clear_stream_header();
    req->clear_envelope_forwarder_header();
  }
  resp->Clear();
  PayValue.reset();
}

// The flags are copied as they stand now; a later change to the call does not reach messages
// already made.
std::unique_ptr<message> Call::newMessage() const {
  messagePtr m = msgalloc(0);
  m->signed_ = signed_;
  m->encrypted = encrypted;
  if (!delegationToken.empty()) m->delegationToken = byteView::of(delegationToken);
  m->privacyBoosted = privacyBoosted;
  return m;
}

std::string Call::packageName() const {
  if (md != nullptr && !md->PackageName.empty()) return md->PackageName;
  if (sd != nullptr && !sd->PackageName.empty()) return sd->PackageName;
  return "";
}

// A service already set wins over the parsed one, while the method name is replaced each time.
// With `service` "S" and a name parsed as "T" and "M", the client's `Method` answers "/S.M". The
// monitoring name is appended to, so a prefix placed there earlier survives.
void Call::setMethod(std::string_view fullMethod) {
  auto [parsedService, parsedMethod] = ParseMethod(fullMethod);
  if (service.empty()) {
    service = parsedService;
    monitoringName += parsedService;
  }
  methodName = parsedMethod;
}

int32_t GetPayloadFormat(const Call& call, bool isReq) {
  if (isReq) {
    if (call.req == nullptr || !call.req->has_payload_format()) return rpctypes::Uncompressed;
    return call.req->payload_format();
  }
  if (!call.resp->has_payload_format()) return rpctypes::Uncompressed;
  return call.resp->payload_format();
}

std::string callError::Message() const { return core::Sprintf("/%s.%s: %v", service, method, status); }

bool callError::Is(const core::Error& target) const {
  // shared_from_this needs the object to be owned by a shared_ptr, as `Err` arranges with
  // make_shared; on any other instance it throws.
  return ::status::ErrorIs(core::Error(shared_from_this()), target);
}

void addElapsed(core::Duration& counter, core::Duration d) {
  std::atomic_ref<core::Duration> total(counter);
  core::Duration seen = total.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the next try adds to the current total. If two threads
  // add 2 and 3 to 5 and the first gets in, the second finds 7 instead of 5 and retries with 10.
  // Relaxed order suffices for the sum, but publishes no other data.
  while (!total.compare_exchange_weak(seen, seen + d, std::memory_order_relaxed)) {
  }
}

// While adds may be running, the counters have to be read through here: a plain read alongside an
// atomic_ref write is a data race.
core::Duration loadElapsed(const core::Duration& counter) {
  // Only read through the reference.
  return std::atomic_ref<core::Duration>(const_cast<core::Duration&>(counter)).load(std::memory_order_relaxed);
}

}  // namespace rpc
