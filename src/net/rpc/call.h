// The record of one RPC, on either side of a connection: what the client call
// path, the stream machinery, the frame layer and every call hook read and
// write. A call is a client call exactly when `client` (its channel) is set;
// otherwise it is a server call and `conn` is the connection its request
// arrived on.
//
// Every generated service unit includes this header, so it names the types of
// the fields without including their headers: fields the call holds by value
// whose types come with schema headers are owned through a pointer made with
// the call and never null (`remotePeer`, `resp`, `effectiveQOS`, the four
// trace facts, `span`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/format.h"
#include "core/shared_value.h"
#include "core/signal.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/aclreg/policy.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/holds.h"
#include "net/rpc/registry/service_desc.h"

class RPC_Request;
class RPC_Response;
namespace core {
class Timer;
}
namespace google::protobuf {
class Duration;
class Message;
}
namespace intercept {
class Params;
struct Interceptor;
class ReceiveCallData;
class SharedAttachment;
}
namespace net::loadshedding {
enum RequestQoS_Criticality : int;
}
namespace netqos {
class Class;
}
namespace numora {
class Handle;
}
namespace proto2::bridge {
class MessageSet;
}
namespace requestz {
class Payload;
}
namespace rpcstatus {
class Legacy;
}
namespace rpctrace {
class Trace;
struct Auth;
struct Payload;
struct Lifetime;
struct Network;
struct StreamState;
}  // namespace rpctrace
namespace rpctypes {
class Peer;
}
namespace securitystats {
struct Stats;
}
namespace status {
class Status;
}
namespace trace {
class Span;
}

namespace rpc {

class AuthInfo;
class Client;
struct ClientCallDesc;
class ClientConn;
class callContext;
class conn;
struct finishedCall;
class eventQueue;
class netAddrConn;
struct clientEvent;
class protoMessageQueue;
class StreamHeader;
class streamImpl;
struct dupEntry;
struct message;

// A status read and written from any task, such as a call's cancellation.
using sharedStatus = core::SharedValue<const ::status::Status>;

// An option of one call, given by its caller or among the channel's default
// options: `before` runs while the call is prepared, in order, and its error
// ends the call before anything is sent; `after` runs once the call has
// finished.
class CallOption {
 public:
  virtual ~CallOption() = default;
  virtual void after(Call* call) = 0;
  virtual core::Error before(Call* call) = 0;
};

// Chooses the form of the error `Err` returns: false (the default), the
// call's status itself; true, a `callError` naming the method. Set only by an
// embedding program, before its first call.
extern bool EnableClientErrorInfo;

class Call {
 public:
  // A call placed through a stub's reference of `channel` by a caller whose
  // context is `parent`. The call holds the channel as the stub does: as a
  // user, or as a holder for a stub bound on one of the channel's own tasks.
  // Made on one of those tasks, it is a holder whatever the stub is, so the
  // channel's own tasks never keep it open; a holder's call on a closing
  // channel ends with the closing status.
  static Call ForClient(const std::shared_ptr<ClientConn>& channel, core::Context parent);
  // The same through a pointer a user lent (tests): a user of the channel
  // while one is left, else a holder of the closing channel.
  static Call ForClient(ClientConn* channel, core::Context parent);
  // A call received by a server; its own context's values fall back to
  // `parent`.
  static Call ForServer(core::Context parent);

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  // The context of `call`: for a client call its parent context; for a server
  // call the context installed by InternalSetContext, else the call's own. A
  // null call is API misuse and ends the process with a fatal record.
  static core::Context Context(const Call* call);

  // Installs `context` as the call's parent context and as the context a
  // server call hands to its handler.
  void InternalSetContext(core::Context context);
  // For a call made elsewhere and placed through a stub: `context` becomes
  // the parent context, and the call gets a new call context under it. The
  // stub is not consulted; nothing else of the call changes.
  void ClientInit(const Client& stub, core::Context context);

  // Accessors. The server-only ones end the process with a FATAL record
  // ("rpc: Signed only available in Server", ...) on a client call (`Signed`,
  // `Tracef`, `LazyLog`) or without a connection (`LocalAddr`,
  // `StreamingOmbrox`).
  //
  // Client: "/" service "." method; server: the request header's method, ""
  // without one.
  std::string Method() const;
  bool Signed() const;
  // 2 when encrypted, else 1 when signed, else 0 (security_narv_l2::SecurityLevel).
  int32_t SecurityLevel() const;
  // A copy; taken under `mu` on client calls.
  rpctypes::Peer RemotePeer();
  const netaddr::Addr& RemoteAddr() const { return remoteAddr; }
  netaddr::Addr LocalAddr() const;
  bool StreamingOmbrox() const;
  uint64_t SchedulingHash();
  // The method descriptor's answer when there is one, else the stream
  // descriptor's, else false.
  bool EndUserCredsRequested() const;
  // The channel's always-send-credentials setting on a client call; false
  // on a server call.
  bool AlwaysSendCreds() const;
  bool AuthoritySet() const { return authoritySet; }
  void InternalSetSecurityStats(std::shared_ptr<securitystats::Stats> stats);
  // Adds a formatted entry to the call's request trace, when it has one.
  // `Tracef` and `LazyLog` write under the call's lock
  // (`lockUnlessRunningHooks`): a hook of the call may use them.
  template <typename... Args>
  void Tracef(std::string_view format, const Args&... args) {
    tracef(core::Sprintf(format, args...), std::source_location::current());
  }
  // Adds an entry formatted when the trace is shown, when there is a trace.
  void LazyLog(std::shared_ptr<requestz::Payload> text, bool sensitive);
  // None while the call succeeded so far; else the status, or with
  // EnableClientErrorInfo a `callError` around it.
  core::Error Err();
  rpcstatus::Legacy LegacyStatus();
  // "rpc.Call(not started, client)"; once started
  // "rpc.Call(/S.M, #00000000000000ff, client)".
  std::string String() const;
  // The call's lock `mu` for the accessors that read or write under it
  // (`Tracef`, `LazyLog`, the view's `Info` and `ModifyRespExt`): taken,
  // unless the current thread is running the call's hooks (runHooksLocked)
  // and so holds it already, when the answer owns nothing. A hook, and a
  // monitor among them, reads its own call through them without waiting for
  // itself; another call's lock is taken as usual.
  std::unique_lock<std::mutex> lockUnlessRunningHooks();

  // Operations of the RPC core.
  //
  // Records a new RPC-space status with `code` and `msg`, replacing any
  // earlier one; returns it as an error, none for code 0. `setStatusLocked`
  // expects the caller to hold `mu`.
  core::Error setStatus(int32_t code, std::string_view msg);
  core::Error setStatusLocked(int32_t code, std::string_view msg);
  // The request header's criticality when it is a published one.
  std::optional<net::loadshedding::RequestQoS_Criticality> getRPCHeaderCriticality() const;
  // Resets a finished call: drops its messages, empties its event queue,
  // clears the request header's per-attempt fields and the response header.
  void clear();
  // A pooled wire message stamped with the call's security facts.
  std::unique_ptr<message> newMessage() const;
  // The method descriptor's package name when it has one, else the stream
  // descriptor's, else "".
  std::string packageName() const;
  // Sets `service` (and the monitoring name) when not yet set, and
  // `methodName`, from a full method name.
  void setMethod(std::string_view fullMethod);
  // Runs the call hooks for `event` with `pay` (none: the empty summary).
  // The payload bytes of an encrypted call that is not privacy-boosted are
  // removed from `pay` itself first, unless LogPrivatePayloads is on.
  // `runHooksLocked` expects the caller to hold `mu`.
  void runHooksLocked(hookEvent event, rpctrace::Payload* pay);
  void runHooks(hookEvent event, rpctrace::Payload* pay);
  // Ends a server call early with `st`, once: the first status is kept in
  // `cancelStatus`, the call context is finished with it and the call's
  // stream, when it has one, is aborted with it. Later calls do nothing. A
  // null status ends the process with a FATAL record.
  void cancelServerCall(const ::status::Status* st);
  // Sends one response of a server call on its connection: the response
  // header filled from the call (IDs, privacy context, response extensions
  // once, sequence, protocol version on the connection's first response,
  // the call's status, timing) and the reply, `PayValue` or the encoded
  // bytes `payload`. `final` marks the last response; `h`, when given, is the
  // stream header of a stream's response. With an entry `e` of the
  // duplicate-suppression cache that is not yet filed, the outcome is filed
  // in it on return. Answers the frame record (the caller releases it) and
  // the write's status; a write that timed out answers none.
  std::pair<std::unique_ptr<message>, core::Error> sendResponse(dupEntry* e, std::string_view payload,
                                                                core::Duration elapsed, bool final,
                                                                const StreamHeader* h);
  // Sends the handler's current `PayValue` as the next non-final response of
  // a call that streams its responses; runs `preRespHook` once first.
  core::Error SendStreamResponse();
  // The stream header of a response of a call with a stream: the response's
  // own, or for a peer answering in the legacy form (which the stream then
  // records) one built from the response's sequence number and final mark.
  // A failure status in the response's error fields ends the stream.
  StreamHeader streamingResponse(const RPC_Response& resp);

  // Cancellation. watchParentDone cancels the call when its parent context
  // ends: at once when it already has, else from an action whose unregister
  // operation is kept in `stopWatchParent` and which reaches the call through
  // its share (`self`), doing nothing once the call is gone. A holder's call
  // also watches its channel's close (watchChannelClose).
  void watchParentDone();
  // Records `st` as the call's cancellation unless it has one (the first
  // wins), queues the cancel event and wakes the tasks waiting on the
  // channel. Runs on any task, without the call's lock: a send holds that
  // lock while its frame waits for the writer. The caller holds the call.
  void cancelRequest(const ::status::Status& st);
  // The deadline timer's cancellation: deadline exceeded, unless the parent
  // context was cancelled before the deadline came. The timer is armed
  // before the parent's watch is set up, so a context cancelled before the
  // deadline may not have cancelled the call yet: the call ends as cancelled
  // all the same.
  void cancelForDeadline();
  // The cancellation of the call by its parent context, which ended with
  // `err`: cancelled only when the context's cancel came before the call's
  // deadline (the timer's action, or the parent's watch, may run late),
  // deadline exceeded otherwise.
  ::status::Status parentEndStatus(const core::Error& err) const;
  // The wait loop's handling of a cancel event with status `s`: tells the
  // backend with a cancel frame (ClientConn::sendCancel), then sets the
  // call's status from `s` and answers it as an error. The loop then ends
  // the call.
  core::Error processCancelRequest(const ::status::Status& s);

  // Preparation of a client call, run once by its driver before the call
  // is started. `startUsing` applies the options (`initOptions`: the
  // channel's defaults, then `opts`, the authority operation, the parent
  // context's values, the original-authority forwarding) and settles the
  // call's kind, fail-fast, security flags, parent span, stats handle,
  // deadline and deadline timer; it answers the timeout (zero: none). A
  // failure is the call's status, ClientError for an option's. Preparing a
  // call object twice, or one without a descriptor, ends the process with a
  // FATAL record. `inter` is the prototype of a streamed response message;
  // a streaming method needs one and a unary method takes none. `initReq`
  // then builds the request header every attempt carries.
  std::pair<core::Duration, core::Error> startUsing(const google::protobuf::Message* args,
                                                    std::unique_ptr<google::protobuf::Message> inter,
                                                    google::protobuf::Message* reply,
                                                    const std::vector<std::shared_ptr<CallOption>>& opts);
  core::Error initOptions(const std::vector<std::shared_ptr<CallOption>>& opts);
  core::Error initReq(core::Duration timeout);
  // The service and method of the server call the parent context carries;
  // two empty texts when it carries none.
  std::pair<std::string, std::string> incomingEndpointRPCInfo() const;

  // Ends a client call once its driver returns, whatever the outcome:
  // settles its timing, links it into the trace of the server call it was
  // made for, raises the method's security level when the server asked for
  // it, stops the deadline timer (waiting for a run that already began) and
  // the parent watch, closes the span and the call context, reports to the
  // debug log, clears the call and then runs `after` of each of `opts`,
  // the call's own options (the channel's defaults get none). Answers what
  // the receive interceptors get, or none when no receive interceptor
  // exists.
  std::unique_ptr<finishedCall> finishUsing(const std::vector<std::shared_ptr<CallOption>>& opts);

  // Responses and resends of the wait loop. `handleResponse` completes and
  // checks a response frame the reader of `nc` handed over in `ev` and
  // decodes it into the reply (a legacy stream's intermediate messages into
  // `streamQueue`; a bidirectional stream's into the stream); true while the
  // call waits for more.
  bool handleResponse(netAddrConn* nc, clientEvent& ev);
  // The wait before resend number `resends`: none before the 10th, then the
  // jittered backoff from 100 ms to 1 s; the flag tells whether to wait.
  std::pair<core::Duration, bool> delayResend(int64_t resends);
  // The whole seconds of a server's connection-failure backoff, from the
  // first resend on.
  std::pair<core::Duration, bool> delayResendForConnectionFailureStatus(int64_t resends,
                                                                        const google::protobuf::Duration& backoff);

  // The driver of a call placed through a stub, on the caller's task: the
  // method descriptor (from `d`, else the first method of that name in the
  // call's service descriptor or the registry's; ClientError "unknown method
  // M" without one), preparation, the start interceptors, the request header,
  // the parent watch, the start, the privacy context, for a legacy stream the
  // task delivering into the caller's queue, the first send, the wait and the
  // stop. Once prepared, the call is finished on every return, after the
  // delivery task ended. Answers the call's error; a status that ended the
  // delivery becomes it when nothing else failed, an error the receive
  // interceptors inject replaces it.
  core::Error invokeStream(ClientCallDesc d);

  // The wait of a client call after its first send, on the caller's task:
  // handles the call's events until it is done (a final or failing
  // response, a failure that is not resent, the cancellation). A failed
  // attempt is resent through the channel with the interceptor parameters
  // `ip` when the failure is temporary and the call is neither fail-fast, nor
  // partly answered, nor a bidirectional stream, and the channel is open;
  // from the 10th resend on (from the first when the server announced a
  // connection failure status with a backoff) after a delay. A
  // bidirectional stream's responses go to its stream. Answers the call's
  // error once done (Err: none on success); the resend timer is stopped by
  // then.
  core::Error waitForEvents(const intercept::Params& ip);

  // Client interceptors. The parameters the driver builds once, after
  // preparation (the call's ID is still 0 then). The start and receive
  // points answer the call's new status when a hook injected an error; the
  // send point, run before the call is registered with the backend
  // connection `wire`, answers the status that fails the attempt and leaves
  // the call's own status alone.
  intercept::Params interceptParams() const;
  core::Error interceptClientStart(const intercept::Params& p);
  std::optional<::status::Status> interceptClientSend(rpc::conn* wire, const intercept::Params& p);
  core::Error interceptClientReceive(intercept::ReceiveCallData& cd, const intercept::Params& p);
  // Makes `e` the call's status: a status it carries unchanged, else
  // ClientError with its text. Answers the status as an error.
  core::Error handleInjectedError(const core::Error& e);

  // The record, in declaration order.
  std::shared_ptr<const ::status::Status> status;  // under mu; none: success so far
  std::unique_ptr<proto2::bridge::MessageSet> ReqExt;
  std::unique_ptr<proto2::bridge::MessageSet> RespExt;  // under mu
  // Shared with the original-authority forwarding, which may answer a new set.
  std::shared_ptr<proto2::bridge::MessageSet> EncryptedReqExt;
  core::Time Start{};
  core::Duration elapsed{0};
  core::Time serverStart{};
  core::Duration serverElapsed{0};
  int64_t RequestLen = 0;
  int64_t RespLen = 0;
  int64_t numMessageSend = 0;
  int64_t numMessageRecv = 0;
  // On the server side, the response the handler produced.
  std::unique_ptr<google::protobuf::Message> PayValue;
  const MethodDesc* md = nullptr;
  const StreamDesc* sd = nullptr;
  std::unique_ptr<rpctypes::Peer> remotePeer;  // under mu on client calls
  netaddr::Addr remoteAddr;
  rpc::conn* conn = nullptr;
  bool encrypted = false;
  bool signed_ = false;  // "signed" is a keyword
  int32_t wireSecurityLevel = 0;  // security_narv_l2::SecurityLevel
  std::string delegationToken;
  uint64_t id = 0;
  std::atomic<uint32_t> atomicStarted{0};
  // On a client call its `request_extensions` is `ReqExt` itself, which
  // stays owned by `ReqExt`.
  std::unique_ptr<RPC_Request> req;
  std::unique_ptr<RPC_Response> resp;
  std::string service;
  std::string monitoringName;
  std::string methodName;
  const ServiceDesc* svcd = nullptr;
  bool privacyBoosted = false;
  std::unique_ptr<netqos::Class> effectiveQOS;
  std::unique_ptr<rpctrace::Trace> trace;  // used under mu
  std::unique_ptr<rpctrace::Auth> traceAuth;
  std::unique_ptr<rpctrace::Lifetime> traceLifetime;
  std::unique_ptr<rpctrace::Network> traceNetwork;
  std::unique_ptr<rpctrace::StreamState> traceStream;
  // Shared with the wire connection the call was last sent on, which may go
  // before the call does.
  std::shared_ptr<rpc::AuthInfo> authInfo;
  // The call's share for its context, its views, the deadline timer and the
  // parent watch; made before them and ended first when the call goes, which
  // waits only for a use in progress.
  const std::shared_ptr<callRef> self;
  // Shared with the call's context, which answers it to tasks that may keep
  // the context past the call.
  std::shared_ptr<::trace::Span> span;
  ::trace::Span* parentSpan = nullptr;  // the caller's; the call's span counts as its child
  std::shared_ptr<::numora::Handle> numora;
  std::shared_ptr<callContext> ctx;  // made with the call; replaced only by ClientInit
  std::optional<core::Context> userCtx;
  FailFastOption userFailFast = failFastDefault;
  uint64_t schedulingHash = 0;  // under mu on client calls
  bool streaming = false;
  int32_t seqno = 0;
  bool bidiStreaming = false;
  std::shared_ptr<streamImpl> bidiStream;
  std::string marshaledArgs;
  core::Duration elapsedOnSend{0};
  core::Duration elapsedOnRecv{0};
  core::Duration elapsedOnCloseSend{0};
  // Closed when the deadline passed: it ends a send's wait for the writer.
  std::optional<core::Signal> deadlineDone;
  // Its run reaches the call through `self`.
  std::unique_ptr<core::Timer> deadlineTimer;
  core::Context parentCtx = core::Context::Background();
  // Unregisters the parent watch, which reaches the call through `self`.
  std::function<bool()> stopWatchParent;
  // Unregisters the watch of a holder's call on its channel's close, which
  // reaches the call through `self`.
  std::function<bool()> stopWatchClose;
  std::function<bool()> stopWatchSvcConn;
  std::function<void()> parentCtxCancel;
  std::function<void()> endTracing;
  // The channel, of which the call is a user while it lives (a holder when
  // made through a holder's stub or on one of the channel's own tasks):
  // whatever still runs for the call (its driver, its stream tasks, a late
  // cancellation) may reach it after the owner let it go, and the channel
  // stays open for a user's call.
  std::shared_ptr<ClientConn> client;
  // The channel's interceptor, shared when the call is made on it.
  std::shared_ptr<intercept::Interceptor> interceptor;
  std::string delegatedRole;
  bool failFast = false;
  bool forceEncrypt = false;
  std::atomic<int32_t> atomicUseCount{0};
  std::shared_ptr<securitystats::Stats> securityStats;
  // The backend connection carrying the call; kept alive by the call, since
  // the channel drops a connection once it closes.
  std::shared_ptr<netAddrConn> nc;  // under mu
  // Between the channel's pick for the call and its return (ClientConn::get
  // and put).
  std::atomic<bool> pickHeld{false};
  bool multipleResponses = false;
  std::unique_ptr<rpc::eventQueue> eventQueue;
  std::unique_ptr<google::protobuf::Message> inter;
  std::unique_ptr<protoMessageQueue> streamQueue;
  const google::protobuf::Message* args = nullptr;  // the caller's
  google::protobuf::Message* reply = nullptr;       // the caller's
  std::mutex mu;
  bool used = false;
  sharedStatus cancelStatus;
  bool requestPayloadLogged = false;
  bool spanStarted = false;
  bool logStarted = false;
  bool traceStarted = false;
  bool authoritySet = false;
  std::function<core::Error(const core::Context&, const proto2::bridge::MessageSet*,
                            const proto2::bridge::MessageSet*)>
      authority;
  std::function<void(core::Duration)> preRespHook;
  std::shared_ptr<aclreg::ResponseHandler> postRespSecHook;
  int64_t wireInBytes = 0;
  int64_t wireOutBytes = 0;
  int32_t requestFormat = 0;   // rpctypes::PayloadFormat
  int32_t responseFormat = 0;  // rpctypes::PayloadFormat
  std::shared_ptr<intercept::SharedAttachment> sharedAttachment;
  bool allowPartialUnverifiedLazy = false;
  bool isRequestAttempt = false;

 private:
  Call(std::shared_ptr<ClientConn> channel, core::Context parent);
  // Takes `ReqExt` back out of the request header before the header clears
  // or frees its extensions.
  void releaseSharedReqExt();
  // A holder's call (see `client`) is cancelled with the closing status when
  // its channel's close begins (or at once when it began): registered with
  // the parent watch, once the call's event queue exists.
  void watchChannelClose();
  // Stops the deadline timer and unregisters the parent and close watches. A
  // run already begun is not waited for: it reaches the call through `self`.
  void revokeHolds();
  void tracef(std::string text, std::source_location where);
  // The channel's event-log line of a delayed resend.
  void traceResendDelay(core::Duration delay, int64_t resends);
};

// Marks the current thread as running `call`'s path (its driver, the tasks
// of its stream) while it lives. A Close of the call's channel run from
// there (an interceptor, a hook, a balancer, a call option) does not wait
// for the pick the call holds, which only this thread can give back.
// Nested marks (a call made from another's interceptor) form a stack.
class onCallPath {
 public:
  explicit onCallPath(const Call& call);
  ~onCallPath();
  onCallPath(const onCallPath&) = delete;
  onCallPath& operator=(const onCallPath&) = delete;

  // The current thread's innermost mark; null when it runs no call.
  static const onCallPath* innermost();
  const onCallPath* outer() const { return outer_; }
  const Call& call() const { return call_; }

 private:
  const Call& call_;
  const onCallPath* const outer_;
};

// The call's time counters `elapsedOnSend`, `elapsedOnRecv` and
// `elapsedOnCloseSend` are added to by stream operations on any thread,
// without the call's lock: `addElapsed` adds atomically, `loadElapsed` reads.
void addElapsed(core::Duration& counter, core::Duration d);
core::Duration loadElapsed(const core::Duration& counter);

// The payload format of the call's request header (isReq) or response header;
// Uncompressed (0) without that header or field.
int32_t GetPayloadFormat(const Call& call, bool isReq);

}  // namespace rpc
