// The stream's receive path: the stream header of an incoming response,
// checking and queueing an incoming stream message with its control fields,
// and taking queued messages with the tokens granted back.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/syserror.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/legacy_stream.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "privacy/context/propagation/propagation.h"
#include "stats/requestz/requestz.h"
#include "util/status/status.h"
#include "util/status/status_proto.h"

namespace rpc {
namespace {

constexpr int64_t kMaxTokens = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTokens = std::numeric_limits<int64_t>::min();

// a + b, held at the 64-bit limits instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two addends can overflow only when their signs agree, so the sign of b tells which limit was
  // passed: kMaxTokens + 1 stays kMaxTokens.
  return b > 0 ? kMaxTokens : kMinTokens;
}

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t diff = 0;
  if (!__builtin_sub_overflow(a, b, &diff)) return diff;
  // Subtracting a negative number overflows upward, so the test is the reverse of the one in
  // saturatingAdd: kMaxTokens - (-1) gives kMaxTokens.
  return b < 0 ? kMaxTokens : kMinTokens;
}

// Null maps to null, so two absent types compare equal and an absent one differs from a present
// one; streamingResponse relies on this.
const google::protobuf::Descriptor* typeOf(const google::protobuf::Message* m) {
  return m != nullptr ? m->GetDescriptor() : nullptr;
}

// The unit a client's first message asks for.
rpctypes::TokenUnit requestedUnit(const StreamHeader& h) {
  // An explicit token_unit wins. A value outside the three cases leaves the switch and is decided
  // by the message_based_tokens flag, as if the field were absent.
  if (h.has_token_unit()) {
    switch (h.token_unit()) {
      case StreamHeader::MESSAGE:
        return rpctypes::TokenUnitMessage;
      case StreamHeader::BYTE:
        return rpctypes::TokenUnitByte;
      case StreamHeader::BYTEGRACE:
        return rpctypes::TokenUnitByteGrace;
      default:
        break;
    }
  }
  return h.message_based_tokens() ? rpctypes::TokenUnitMessage : rpctypes::TokenUnitByte;
}

// The stream's entry in a request trace: its flow fragment, rendered when
// the trace is shown. The call's text is taken when the entry is made, since
// a kept trace may outlive the call.
class flowEntry final : public requestz::Payload, public requestz::HTMLProducer {
 public:
  // The shared pointer keeps the stream alive as long as the trace holds the entry. String()
  // returns the saved text, while HTML() asks the stream at the time of rendering.
  flowEntry(std::shared_ptr<streamImpl> stream, std::string text) : stream_(std::move(stream)), text_(std::move(text)) {}
  std::string String() const override { return text_; }
  std::string HTML() const override { return stream_->HTML(); }

 private:
  std::shared_ptr<streamImpl> stream_;
  std::string text_;
};

}  // namespace

StreamHeader Call::streamingResponse(const RPC_Response& resp) {
  StreamHeader h;
  if (resp.has_stream_header()) {
    h = resp.stream_header();
  } else {
    // A peer answering in the legacy form.
    if (bidiStream != nullptr) {
      // recvIncoming reads this flag under the same lock and skips its sequence check when it is
      // set.
      std::lock_guard lock(bidiStream->mu);
      bidiStream->isLegacyStreamWireFormat = true;
    }
    if (resp.has_seqno()) {
      seqno = resp.seqno();
      h.set_sequence(seqno);
    }
    // An absent final_response reads as true.
    if (resp.final_response()) {
      h.set_end_of_data(true);
      // When the legacy result type differs from the stream's message type and there is no legacy
      // stream type, the final payload is not a stream message. Marking it as control keeps
      // recvIncoming from queueing it. Without a descriptor in sd the payload counts as data.
      h.set_pure_control_message(sd != nullptr && sd->LegacyStreamType == nullptr &&
                                 typeOf(sd->LegacyResultType) != typeOf(sd->ServerMessageType));
    }
  }
  const bool carriesStatus =
      resp.has_error_code() || resp.has_status() || resp.has_app_code() || resp.has_error_detail();
  // A status already in the stream header takes precedence over the response's own fields. A
  // converted status with code 0 leaves the header as it is; any other code turns the response
  // into an end-of-stream control message, which makes recvIncoming abort the stream with that
  // status and queue no payload.
  if (carriesStatus && !h.has_status()) {
    std::optional<::status::Status> st = unmarshalStatus(resp);
    if (st.has_value() && st->code() != 0) {
      ::status::ToProto(&*st, *h.mutable_status());
      h.set_pure_control_message(true);
      h.set_end_of_stream(true);
    }
  }
  return h;
}

// Returns true when the message was dropped or refused, otherwise whether the peer's data has
// ended. mu is released and retaken several times on the way, so stream state read in one locked
// section may have changed by the next. Abort is called with mu released throughout.
bool streamImpl::recvIncoming(const StreamHeader& h, messagePtr b) {
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v.recvIncoming(%v, %p)", *this, h.ShortDebugString(), static_cast<const void*>(b.get()));
  }
  internal::pooledMessage incoming{std::move(b)};
  std::unique_lock lock(mu);
  // The wait gives up mu, and the loop tests serverReady again after a spurious wakeup. The abort
  // test has to follow it, since the stream may be aborted during the wait.
  while (isServer && !serverReady) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v.recvIncoming wait for server", *this);
    internal::streamWaitsProbe()();
    serverCond.wait(lock);
  }
  if (abortStatus != nullptr) {
    if (const logging::Verbose v = logging::V(2)) {
      v.Infof("%v skipping incoming packet after abort: %v", *this, *abortStatus);
    }
    return true;
  }
  // Cleared before the checks below, so even a message they refuse rules out a retry.
  canRetry = false;
  const bool legacyForm = isLegacyStreamWireFormat;
  lock.unlock();

  if (incoming.msg->wireSecurityLevel != call->wireSecurityLevel) {
    const ::status::Status st = rpcstatus::New(
        rpcstatus::UnknownError,
        core::Sprintf("unexpected security level for stream message: call.wireSecurityLevel/msg.wireSecurityLevel = %s/%s",
                      securityLevelText(call->wireSecurityLevel),
                      securityLevelText(incoming.msg->wireSecurityLevel)));
    logging::Errorf("%v", st);
    if (logging::V(3)) logging::Errorf("call = %s, msg = %s", *call, incoming.msg->String());
    Abort(st.Err());
    return true;
  }
  // Only this task touches numRecv.
  if (!legacyForm && numRecv != h.sequence()) {
    const ::status::Status st = rpcstatus::New(
        rpcstatus::UnknownError, core::Sprintf("stream out of order: want %d got %d", numRecv, h.sequence()));
    logging::Errorf("%v", st);
    Abort(st.Err());
    return true;
  }
  ++numRecv;
  // End of stream is an abort even when the status is OK, which is replaced by an error. There is
  // no return here: the tokens, hooks and payload of this message are still processed, and
  // RecvProto hands out queued messages before it reports the abort.
  if (h.end_of_stream()) {
    const ::status::Status st = ::status::FromProto(h.has_status() ? &h.status() : nullptr);
    if (!st.ok()) {
      Abort(st.Err());
    } else {
      Abort(rpcstatus::New(rpcstatus::UnknownError, "EndOfStream received with status OK").Err());
    }
  }

  lock.lock();
  bool recordFlow = false;
  // This must precede the token grant below, because it overwrites tokens. A first message with
  // 100 initial server tokens and a grant of 20 leaves 120; in the other order the 20 would be
  // lost.
  if (isServer && h.sequence() == 0) {
    if (core::Error err = applyClientConfigLocked(h, recordFlow)) {
      lock.unlock();
      Abort(err);
      return true;
    }
  }
  // The client's caller holds the call's lock: the call's backend
  // connection is the one the message came on.
  if (!isServer && clientWire == nullptr && call->nc != nullptr) {
    // The connection's lock is taken while mu is held, so code that holds it must not wait for mu.
    // The pointer is kept from then on and not looked up again.
    std::shared_lock connHeld(call->nc->mu);
    clientWire = call->nc->conn;
  }
  if (h.tokens() != 0) {
    tokens = saturatingAdd(tokens, h.tokens());
    tokenCond.notify_all();
  }
  // Set before the hooks run, since they are handed this header.
  incoming.msg->hd.PureControlMessage = h.pure_control_message();
  // The trace entry and the hooks take the call's lock, which comes before
  // the stream's: both run without it.
  lock.unlock();
  // The entry needs shared ownership of the stream, which the call's pointer provides only while
  // it still refers to this one.
  if (recordFlow && call->bidiStream.get() == this) {
    call->LazyLog(std::make_shared<flowEntry>(call->bidiStream, String()), false);
  }
  if (isServer) {
    call->runHooks(hookClientStreamReply, &incoming.msg->hd);
  } else {
    call->runHooksLocked(hookClientStreamReply, &incoming.msg->hd);
    if ((h.end_of_data() || h.end_of_stream()) && h.has_privacy_context()) {
      call->runHooksLocked(hookClientResponse, &incoming.msg->hd);
      propagation::MergeFromStreamResponse(Call::Context(call), &h.privacy_context());
    }
  }
  // The call's count of messages received is read under the call's lock
  // (the monitors, at a server's response, which may come meanwhile): a
  // client's caller holds it, a server stream takes it here, its own
  // released.
  holdPoint()("stream's message past its hooks");
  if (!h.pure_control_message()) {
    if (isServer) {
      std::lock_guard held(call->mu);
      ++call->numMessageRecv;
    } else {
      ++call->numMessageRecv;
    }
  }
  lock.lock();
  if (!h.pure_control_message()) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("s.recv.pushBack(%d bytes)", incoming.msg->pay.size);
    // The message is counted before it is queued, so a reader cannot take one that is missing from
    // the count. After the move incoming.msg must not be used.
    recv.push_back(std::move(incoming.msg));
    recvCond.notify_all();
  }
  // The last message and the closing are published in one locked section, so RecvProto finds both
  // together and can recognise the message as final.
  if (!recvClosed && h.end_of_data()) {
    recvClosed = true;
    recvCond.notify_all();
  }
  if (recvClosed && sendClosed) sendCmd(emptyCmd{});
  return recvClosed;
}

// Runs with mu held. The fields are changed step by step and not rolled back on an error, so the
// caller has to abort the stream then. flowOn is set before the checks and matters only on
// success.
core::Error streamImpl::applyClientConfigLocked(const StreamHeader& h, bool& flowOn) {
  if (h.has_privacy_context()) {
    privacy::context::PrivacyContext pc = h.privacy_context();
    propagation::MergeFromStreamRequest(Call::Context(call), &pc);
  }
  const int64_t c = h.has_initial_client_tokens() ? h.initial_client_tokens() : InitialTokenLimitForDisable;
  const int64_t s = h.has_initial_server_tokens() ? h.initial_server_tokens() : InitialTokenLimitForDisable;
  const rpctypes::TokenUnit u = requestedUnit(h);
  const rpctypes::TokenUnit current = tokenUnit.load(std::memory_order_relaxed);
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("current client/server/token quota config %d/%d/%s; new %d/%d/%s", initialClientTokens,
            initialServerTokens, rpctypes::String(current), c, s, rpctypes::String(u));
  }
  // Zero counts as flow control switched on, with nothing to spend yet; a negative limit switches
  // that direction off.
  peerUseTokens = c >= 0;
  useTokens = s >= 0;
  flowOn = peerUseTokens || useTokens;
  if (Flags().rpc_server_allows_safe_client_flow_control_token_config) {
    initialClientTokens = c;
    clientUseAutoFlowControl = h.automatic_client_tokens();
    initialServerTokens = s;
    serverUseAutoFlowControl = h.automatic_server_tokens();
    tokens = s;
    // In this mode the client's settings replace the server's, and only message against byte
    // counting is refused. BYTE against BYTEGRACE passes and the client's unit is stored.
    if (flowOn && !defaultHandlerRespectClientInitialTokens &&
        (u == rpctypes::TokenUnitMessage) != (current == rpctypes::TokenUnitMessage)) {
      return rpcstatus::New(rpcstatus::NoSuchMethodClient,
                            core::Sprintf("client token unit: %s semantics doesn't match server's: %s",
                                          rpctypes::String(u), rpctypes::String(current)))
          .Err();
    }
    tokenUnit.store(u, std::memory_order_relaxed);
  } else {
    // Here the server's own limit is a ceiling. With 1000 configured, a request for 500 is
    // accepted and becomes the limit, while 2000 is refused. A negative configured limit sets no
    // ceiling.
    if (initialClientTokens >= 0 && c > initialClientTokens) {
      return rpcstatus::New(rpcstatus::NoSuchMethodClient,
                            core::Sprintf("client requests %d initial tokens but server permits at most %d", c,
                                          initialClientTokens))
          .Err();
    }
    if (clientUseAutoFlowControl != h.automatic_client_tokens()) {
      return rpcstatus::New(rpcstatus::ServerError,
                            h.automatic_client_tokens()
                                ? "client expecting automatic client tokens, but server requests static tokens."
                                : "client expecting static client tokens, but server requests automatic tokens.")
          .Err();
    }
    if (serverUseAutoFlowControl != h.automatic_server_tokens()) {
      return rpcstatus::New(rpcstatus::ServerError,
                            h.automatic_server_tokens()
                                ? "client expecting automatic server tokens, but server requests static tokens."
                                : "client expecting static server tokens, but server requests automatic tokens.")
          .Err();
    }
    initialClientTokens = c;
    initialServerTokens = s;
    tokens = s;
    // The units must match exactly here, so BYTE against BYTEGRACE is refused too, unless flow
    // control is off in both directions.
    if (flowOn && u != current) {
      return rpcstatus::New(rpcstatus::NoSuchMethodClient,
                            core::Sprintf("client token unit: %s doesn't match server's: %s", rpctypes::String(u),
                                          rpctypes::String(current)))
          .Err();
    }
  }
  // The budget was replaced, so waiters have to test it again.
  tokenCond.notify_all();
  return {};
}

// On the client this is null until recvIncoming has recorded the connection. The caller does not
// own the result.
conn* streamImpl::wireConnection() const {
  if (isServer) return call->conn;
  return clientWire.get();
}

// Moves the receive limit to the connection's window, capped by the configured maximum, and adds
// the difference to cost so that the peer is granted it along with the message's tokens. With a
// limit of 64, a window of 100 and a maximum of 80, the limit becomes 80, cost rises by 16 and the
// update threshold is 40. A smaller window lowers both limit and cost.
void streamImpl::growRecvLimitLocked(int64_t& cost) {
  const bool automatic = isServer ? clientUseAutoFlowControl : serverUseAutoFlowControl;
  if (recvClosed || !automatic || tokenUnit.load(std::memory_order_relaxed) != rpctypes::TokenUnitByteGrace) return;
  // Without estimation the connection has no target window: the limit stays.
  conn* wire = wireConnection();
  if (wire == nullptr || !wire->bdpEstimatorEnabled.load()) return;
  const uint64_t most = isServer ? maxClientTokens : maxServerTokens;
  const uint64_t window = std::min(wire->getTargetFlowControlWindow(), most);
  // Clamped before the cast, as a larger unsigned value would turn negative.
  const int64_t grown = static_cast<int64_t>(std::min<uint64_t>(window, static_cast<uint64_t>(kMaxTokens)));
  // The limit on what a server receives is the client's allowance, and the reverse on a client.
  int64_t& limit = isServer ? initialClientTokens : initialServerTokens;
  if (grown == limit) return;
  cost = saturatingAdd(cost, saturatingSub(grown, limit));
  limit = grown;
  SetRecvQuotaUpdateThresholdLocked(std::max<int64_t>(grown / 2, 1));
}

core::Error streamImpl::RecvProto(google::protobuf::Message* m) {
  if (const logging::Verbose v = logging::V(2)) v.Infof(internal::withMessageType("%v.RecvProto %T", *m), *this);
  struct addOnReturn {
    Call& call;
    core::Time start;
    // The destructor charges the time on every return path, waiting and parsing included.
    ~addOnReturn() { addElapsed(call.elapsedOnRecv, core::Now() - start); }
  } spent{*call, core::Now()};

  std::unique_lock lock(mu);
  while (recv.empty()) {
    // Tested before recvClosed, so a stream both aborted and closed reports the error and not a
    // normal end of input.
    if (abortStatus != nullptr) {
      const core::Error err = abortStatus->Err();
      lock.unlock();
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.RecvProto -> return %v", *this, err);
      return err;
    }
    if (recvClosed) {
      lock.unlock();
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.RecvProto -> return %v", *this, core::EndOfInput());
      return core::EndOfInput();
    }
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v.RecvProto waiting", *this);
    internal::streamWaitsProbe()();
    recvCond.wait(lock);
  }
  // Evaluated before the pop, while the queue still counts this message.
  const bool isFinal = recv.size() == 1 && recvClosed;
  const bool abortedBefore = abortStatus != nullptr;
  internal::pooledMessage taken{std::move(recv.front())};
  recv.pop_front();
  // The view refers to the bytes of the message held by taken, which must live until parsing is
  // done.
  const byteView value = taken.msg->pay;
  int64_t cost = tokenCost(tokenUnit.load(std::memory_order_relaxed), static_cast<int64_t>(value.size));
  growRecvLimitLocked(cost);
  // Tokens go back as the message leaves the queue, so a payload that then fails to parse has
  // still been credited.
  addRecvQuota(cost);
  lock.unlock();

  core::Error err;
  if (streamType != nullptr && m->GetDescriptor() != streamType->GetDescriptor()) {
    // A legacy result container.
    if (core::Error incompatible = mixedResultMessage(*m)) {
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.RecvProto -> incompatible legacy stream", *this);
      Abort(incompatible);
      return incompatible;
    }
    // If three messages are queued and the stream is closed, the first two fill stream_message and
    // the third result_message. A last message left over from an aborted stream is still treated
    // as a stream message.
    const bool result = isFinal && !abortedBefore;
    const google::protobuf::Message* type = result ? (call->sd != nullptr ? call->sd->LegacyResultType : nullptr)
                                                   : streamType;
    const google::protobuf::FieldDescriptor* field =
        m->GetDescriptor()->FindFieldByName(result ? "result_message" : "stream_message");
    // The field must hold the expected type before the payload is parsed into it. An absent result
    // type ends in the same error.
    if (type == nullptr || field->message_type() != type->GetDescriptor()) {
      err = legacyStreamError(core::Sprintf("%s of %s does not hold %s", field->name(),
                                            m->GetDescriptor()->full_name(),
                                            type != nullptr ? type->GetDescriptor()->full_name() : "<nil>"));
    } else {
      err = parseMessage(*m->GetReflection()->MutableMessage(m, field), value.data, value.size);
    }
  } else {
    err = parseMessage(*m, value.data, value.size);
  }
  if (err) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v.RecvProto -> unmarshal error", *this);
    Abort(err);
    return err;
  }
  if (isFinal && clientInterceptorWaitFinalMsg) {
    // The caller owns m and may change it after the return, so a separate copy is kept. It is made
    // before mu is taken, which leaves only the pointer move under the lock.
    std::shared_ptr<google::protobuf::Message> kept(m->New());
    kept->CopyFrom(*m);
    lock.lock();
    legacyClientRecvFinalMsg = std::move(kept);
    lock.unlock();
  }
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v.RecvProto -> return data", *this);
  return {};
}

}  // namespace rpc
