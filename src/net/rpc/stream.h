// The stream object: one side's view of a bidirectional stream, which is one
// call on which both sides send any number of messages under token flow
// control. It holds the side's role, the token limits of both directions, the
// peer, the received messages not yet taken, the commands for the task that
// writes outgoing messages, and the abort state.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/replaceable.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/wire_message.h"

namespace core {
class Timer;
}
namespace google::protobuf {
class Message;
}
namespace safehtml {
class Template;
}
namespace status {
class Status;
}

namespace rpc {

class Call;
class StreamHeader;
struct StreamDesc;
class conn;

// Initial token limits of a direction. A negative limit switches flow control
// off for its direction; -1 is also what an absent limit on the wire reads as.
inline constexpr int64_t InitialTokenLimitForDisable = -1;
// Asks for the limit to be adjusted automatically.
inline constexpr int64_t InitialTokenLimitForAutomatic = -3;
inline constexpr int64_t AutomaticDefaultTokens = 65536;

// Errors of the stream machinery, compared by identity: "not enough tokens"
// (a message can never be sent under the token limit, or a non-blocking send
// lacks tokens) and "stream closed" (a send or half-close after the sending
// half was closed).
const core::Error& errInsufficientQuota();
const core::Error& streamClosed();

// The status an abort with `err` leaves on the stream: the status `err`
// carries; `canceled` for the context's cancellation and `deadlineExceeded`
// for its deadline; else an application error of code 0 with "stream aborted:
// " and the error's text. A nil error ends the process with a FATAL record.
::status::Status abortStatus(const core::Error& err);

// Whether a token of `unit` counts payload bytes (BYTE and BYTEGRACE) rather
// than messages (MESSAGE and UNKNOWN).
bool isQuotaBytes(rpctypes::TokenUnit unit);
// The tokens one message with `payloadBytes` encoded payload bytes costs: 1
// when tokens count messages, else the payload length.
int64_t tokenCost(rpctypes::TokenUnit unit, int64_t payloadBytes);

// What one token of a stream counts, from its descriptor's unit text:
// "MESSAGE", "BYTE", and BYTEGRACE (the generated default) for "BYTEGRACE"
// and any other text.
rpctypes::TokenUnit tokenUnitFromDescription(std::string_view text);

class streamImpl;
// One side of a stream of `call` as `desc` describes it, made when the call
// starts (client) or when its first stream message arrives (server). Each
// direction's initial limit gives its flow control: -1 (or absent, or any
// other negative value) none; -3 automatic, starting at
// AutomaticDefaultTokens or the lower maximum and growing at most to the
// maximum (which defaults to that start); 0 or more a static limit. This
// side's sends are flow controlled when the limit of its direction is, and
// it grants tokens back when the peer's is, in batches of half the peer's
// limit (at least 1). `tokens` starts at this side's limit. A client
// receiving the legacy result form takes the descriptor's stream message
// type. The call's `sd` and `bidiStream` are set to the descriptor and the
// stream.
std::shared_ptr<streamImpl> newStream(Call& call, const StreamDesc& desc, bool isServer);

// Commands for the stream sending task, appended to `streamImpl::send`.
//
// The empty command only wakes the task.
using emptyCmd = std::monostate;
// Send `msg` as the next data message; the command owns it.
struct sendCmd {
  messagePtr msg;
};
// Send `msg` (when there is one) as the last data message and mark the end of
// data; then the task sets `done`, stores the outcome in `err` and signals
// `cond`. Every field is guarded by the stream's `mu`, which is also the lock
// `cond` is waited on with. Shared between the list and the half-closing
// caller that waits on it.
struct closeSendCmd {
  messagePtr msg;
  bool done = false;
  core::Error err;
  std::condition_variable cond;
};
// End the stream with `st`.
struct abortCmd {
  std::shared_ptr<const ::status::Status> st;
};
// Grant the peer `newTokens` more tokens; `peerInitialTokens` is the current
// initial limit of the direction the peer sends in.
struct addRecvQuotaCmd {
  int64_t newTokens = 0;
  int64_t peerInitialTokens = 0;
};
// Set the stream's `quotaUpdateThreshold` to `n`.
struct setRecvQuotaUpdateThresholdCmd {
  int64_t n = 0;
};
using streamCmd = std::variant<emptyCmd, sendCmd, std::shared_ptr<closeSendCmd>, abortCmd, addRecvQuotaCmd,
                               setRecvQuotaUpdateThresholdCmd>;

// How the stream sending task puts one message on the wire: the message's
// stream header and its payload (none for a pure control message), whose
// ownership passes. A failure aborts the stream with the error.
using streamWriter = std::function<core::Error(const StreamHeader& h, messagePtr payload)>;
// The writer of a server call's stream: each message a response of the call
// with its stream header, the last one after the end of the stream.
streamWriter serverStreamWriter(Call& call);

// One side of a stream. The call refers to it through `bidiStream`; it refers
// back through `call`, which it shares and does not own.
//
// Every field after `mu` is guarded by `mu`; the six condition variables and
// the `cond` of a pending close command are waited on with `mu`, and every
// waiter re-checks its condition in a loop after waking. `tokenUnit` is read
// without the lock: it changes only while the server handles the client's
// first message.
//
class streamImpl : public rpctypes::Stream {
 public:
  // A stream of `call` with every limit switched off; the rest of its set-up
  // is the constructing code's.
  streamImpl(Call& call, bool isServer);
  ~streamImpl() override;
  streamImpl(const streamImpl&) = delete;
  streamImpl& operator=(const streamImpl&) = delete;

  // Operations of rpctypes::Stream.
  //
  // Closes both halves at once with the status abortStatus gives for `err`,
  // wakes every waiter on the stream but a pending CloseSend (the sending task
  // signals that one), and on the server side cancels the server call. Does
  // nothing once both halves are closed: the first abort status stays.
  void Abort(core::Error err) override;
  // Half-closes the sending direction at once, then waits until the sending
  // task reports the close command done (its error is returned) or the stream
  // is aborted (the abort status is returned).
  core::Error CloseSend() override;
  // Sends `message` when the tokens cover it now; otherwise returns
  // errInsufficientQuota and the stream stays usable.
  core::Error NonBlockingSendProto(const google::protobuf::Message& message) override;
  // Sends `message`, waiting for tokens. Once no grant can reach the stream
  // any more (`grantsEnded`), a message the tokens do not cover returns
  // errInsufficientQuota at once and the stream stays usable.
  core::Error SendProto(const google::protobuf::Message& message) override;
  // Takes the oldest received message into `message`, waiting for one, and
  // grants its cost back to the peer. Queued messages come before the abort
  // status and before the end of input (core::EndOfInput()). A stream
  // received in the legacy result form fills a container's `stream_message`
  // or, for the last message, `result_message`.
  core::Error RecvProto(google::protobuf::Message* message) override;
  // Takes `mu` and grants `amount` tokens as addRecvQuota does.
  void AddRecvQuota(int64_t amount) override;
  // True when a token counts bytes. Without the lock.
  bool IsQuotaBytes() override;
  // Under `mu`: `peer`, `raddr` and `peerInited`.
  rpctypes::StreamPeer Peer() override;
  // Under `mu`: (0, false) when this side's sends are not flow controlled,
  // else (`tokens`, true).
  std::pair<int64_t, bool> SendQuota() override;
  // Takes `mu` and acts as SetRecvQuotaUpdateThresholdLocked.
  void SetRecvQuotaUpdateThreshold(int64_t threshold) override;
  // `tokenUnit`, without the lock.
  rpctypes::TokenUnit TokenUnit() override;

  // "rpc.streamImpl(%s)" with the call's text form.
  std::string String() const;
  // The available tokens as safe HTML for the request trace pages; never
  // fails (a rendering error gives a fixed escaped text).
  std::string HTML();
  // Records the remote party. A second call logs a BUG line and overwrites.
  void initPeer(rpctypes::Peer p, netaddr::Addr addr);
  // The caller holds `mu`. Grants `n` tokens to the peer when the peer's sends
  // are flow controlled and the stream is not done (both directions closed).
  void addRecvQuota(int64_t n);
  // The caller holds `mu`. Unless the stream is done, has the sending task set
  // the grant threshold to `n`.
  void SetRecvQuotaUpdateThresholdLocked(int64_t n);
  // The caller holds `mu`. Appends `cmd` (which may be empty) and wakes the
  // sending task.
  void sendCmd(streamCmd cmd);
  // Takes `mu`, sets `grantsEnded` and wakes the senders waiting for tokens,
  // which would otherwise wait for good.
  void endGrants();
  // Encodes `m` and, once the tokens allow (waiting for them when `block`),
  // hands it to the sending task: as the message of `close` when given, else
  // as a send command. A message that cannot be encoded, or that can never be
  // sent under the token limit while blocking, aborts the stream. The time
  // spent is added to the call's `elapsedOnSend`.
  core::Error sendProto(const google::protobuf::Message& m, bool block, closeSendCmd* close);
  // Sends `m` (when given) as the last message, then half-closes as CloseSend.
  core::Error sendAndHalfClose(const google::protobuf::Message* m);
  // One incoming stream message with its header `h`, on the task that handles
  // the call's incoming frames in order (on the client with the call's lock
  // held; on the server it first waits until the handler is ready). Checks
  // security and order, applies the control fields and queues the payload;
  // the stream owns `b` only when it is queued. Every failure aborts the
  // stream. True when no further message is to be expected.
  bool recvIncoming(const StreamHeader& h, messagePtr b);
  // The stream sending task's body, on a task of its own: takes the commands
  // in order and writes each as a stream message through `write`. Messages
  // are numbered from 0 on, control messages included; a client's first
  // message announces both limits, both automatic flags and the unit. Tokens
  // granted to the peer ride on the next message, or go out in a control
  // message once they reach `quotaUpdateThreshold`. A close command ends the
  // data with `end_of_data` and is then marked done with the write's outcome;
  // an abort command sends `end_of_stream` with its status. Commands left
  // once the stream is aborted are dropped (a close command among them is
  // marked done with the abort status). Ends when both directions are closed
  // and every command is done, or after the abort, setting `senderDone`.
  void runSender(const streamWriter& write);

  // The object, in declaration order.
  bool isServer = false;
  // The call that owns this object (`bidiStream`). Every other holder of the
  // object holds the call's owner too (a client stream's handle and tasks;
  // a server stream's tasks), so the call outlives every use through this
  // pointer; a request trace's flow entry, which may outlive the call, reads
  // only the token count.
  Call* call = nullptr;
  std::atomic<rpctypes::TokenUnit> tokenUnit{rpctypes::TokenUnitUnknown};
  // The type of the messages of a stream received in the legacy result form;
  // none otherwise.
  const google::protobuf::Message* streamType = nullptr;
  std::mutex mu;
  int64_t numSend = 0;
  int64_t numRecv = 0;  // the sequence number expected next
  bool canRetry = true;
  int resends = 0;
  std::unique_ptr<core::Timer> resendDelay;
  std::any firstSendMessage;
  // Initial limits of the client-to-server and server-to-client directions;
  // negative: that direction is not flow controlled.
  int64_t initialClientTokens = InitialTokenLimitForDisable;
  int64_t initialServerTokens = InitialTokenLimitForDisable;
  // Upper bounds of the limits under automatic flow control.
  uint64_t maxClientTokens = 0;
  uint64_t maxServerTokens = 0;
  bool clientUseAutoFlowControl = false;
  bool serverUseAutoFlowControl = false;
  bool useTokens = false;      // this side's sends consume tokens
  bool peerUseTokens = false;  // this side grants tokens back to the peer
  rpctypes::Peer peer;
  netaddr::Addr raddr;
  bool peerInited = false;
  // Client side: the wire connection the peer's messages arrive on, taken
  // from the call with the first of them; the automatic limit of the
  // server's direction follows its target window.
  std::shared_ptr<conn> clientWire;
  // Set once, when the stream is aborted.
  std::shared_ptr<const ::status::Status> abortStatus;
  bool isLegacyStreamWireFormat = false;
  std::shared_ptr<const google::protobuf::Message> legacyClientRecvFinalMsg;
  std::shared_ptr<const google::protobuf::Message> legacyServerSentFinalMsg;
  bool clientInterceptorWaitFinalMsg = false;
  std::deque<messagePtr> recv;  // received data messages not yet taken
  bool recvClosed = false;
  std::condition_variable recvCond;  // recv grew or recvClosed was set
  std::deque<streamCmd> send;        // oldest first
  bool sendClosed = false;
  std::condition_variable sendCond;  // a command was appended
  std::condition_variable retryCond;
  bool senderDone = false;
  std::condition_variable senderCond;  // senderDone was set
  // Send tokens this side holds; negative after a send under grace mode.
  int64_t tokens = 0;
  // Client side: the stream's call ended (the peer's end of data, or the
  // call's failure), so it left its connection and no grant of the peer
  // reaches the stream any more; nor do the call's deadline and its
  // context's end. Set by endGrants.
  bool grantsEnded = false;
  std::condition_variable tokenCond;  // tokens, sendClosed or the abort state changed
  bool serverReady = false;
  std::condition_variable serverCond;  // serverReady was set
  int64_t quotaUpdateThreshold = 0;
  bool defaultHandlerRespectClientInitialTokens = false;

 private:
  struct senderState;
  // The sending task's steps; the caller holds `mu` through `lock`, which
  // writeUnlocked releases while it writes.
  StreamHeader nextHeaderLocked(senderState& state, bool pureControl);
  core::Error writeUnlocked(std::unique_lock<std::mutex>& lock, const streamWriter& write, const StreamHeader& h,
                            messagePtr payload);
  void grantLocked(std::unique_lock<std::mutex>& lock, senderState& state, const streamWriter& write);
  void runCommandLocked(std::unique_lock<std::mutex>& lock, senderState& state, streamCmd cmd,
                        const streamWriter& write);

  // The caller holds `mu`. The server's set-up from the client's first
  // message `h`; the failure status as an error. `flowOn`: either direction
  // is flow controlled.
  core::Error applyClientConfigLocked(const StreamHeader& h, bool& flowOn);
  // The caller holds `mu`. Under automatic flow control of the peer's
  // direction, grows the peer's limit to the connection's target window
  // (capped by the maximum), adding the growth to `cost`; nothing on a
  // connection without estimation.
  void growRecvLimitLocked(int64_t& cost);
  // The caller holds `mu`. The wire connection whose target window the
  // stream follows: the call's on the server, on the client the one the
  // peer's messages arrive on.
  conn* wireConnection() const;
};

namespace internal {
// The formatter's %T names a static type: `format` with its "%T" replaced by
// the name of m's type.
std::string withMessageType(std::string format, const google::protobuf::Message& m);
// A frame record that goes back to the pool when its holder goes, unless it
// was moved out.
struct pooledMessage {
  messagePtr msg;
  ~pooledMessage() { msgfree(msg); }
};
// For tests: called with `mu` held just before a stream operation waits on
// one of the stream's condition variables (or a close command's); does
// nothing by default. The waiter releases `mu` only by waiting, so a test that
// takes `mu` after the probe ran finds it waiting.
core::Replaceable<void()>& streamWaitsProbe();
// The stream's flow fragment rendered with `flow`; the fixed error text when
// rendering fails.
std::string flowHTML(const safehtml::Template& flow, int64_t availableTokens);
}  // namespace internal

}  // namespace rpc
