// The stream sending task: one per stream, it turns the stream's commands
// into stream messages, in order, and numbers every message it writes.
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "core/clock.h"
#include "net/rpc/call.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/holds.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "util/status/status.h"
#include "util/status/status_proto.h"

namespace rpc {
namespace {

// The unit a client announces in its first message. A token of unknown unit
// counts messages.
void announceUnit(rpctypes::TokenUnit unit, StreamHeader& h) {
  switch (unit) {
    case rpctypes::TokenUnitMessage:
      h.set_token_unit(StreamHeader::MESSAGE);
      break;
    case rpctypes::TokenUnitByte:
      h.set_token_unit(StreamHeader::BYTE);
      break;
    case rpctypes::TokenUnitByteGrace:
      h.set_token_unit(StreamHeader::BYTEGRACE);
      break;
    default:
      h.set_message_based_tokens(true);
      break;
  }
}

}  // namespace

// The task's state between commands, under the stream's `mu`.
struct streamImpl::senderState {
  int64_t pendingGrant = 0;  // tokens granted to the peer and not yet sent
  bool finished = false;     // the end of the stream was sent
};

StreamHeader streamImpl::nextHeaderLocked(senderState& state, bool pureControl) {
  StreamHeader h;
  h.set_sequence(numSend++);
  if (h.sequence() == 0 && !isServer) {
    h.set_initial_client_tokens(initialClientTokens);
    h.set_initial_server_tokens(initialServerTokens);
    h.set_automatic_client_tokens(clientUseAutoFlowControl);
    h.set_automatic_server_tokens(serverUseAutoFlowControl);
    announceUnit(tokenUnit.load(std::memory_order_relaxed), h);
  }
  const bool keepFirstGrant = h.sequence() == 0 && !Flags().rpc_stream_disable_override_first_msg_token;
  if (state.pendingGrant != 0 && !keepFirstGrant) {
    h.set_tokens(state.pendingGrant);
    state.pendingGrant = 0;
  }
  if (pureControl) h.set_pure_control_message(true);
  return h;
}

core::Error streamImpl::writeUnlocked(std::unique_lock<std::mutex>& lock, const streamWriter& write,
                                      const StreamHeader& h, messagePtr payload) {
  lock.unlock();
  holdPoint()("stream's sending task writes");
  core::Error err = write(h, std::move(payload));
  if (err) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v.sender write failed: %v", *this, err);
    Abort(err);
  }
  lock.lock();
  return err;
}

void streamImpl::grantLocked(std::unique_lock<std::mutex>& lock, senderState& state, const streamWriter& write) {
  if (state.pendingGrant <= 0 || state.pendingGrant < quotaUpdateThreshold || abortStatus != nullptr) return;
  // Grants kept off the first message wait for the second.
  if (numSend == 0 && !Flags().rpc_stream_disable_override_first_msg_token) return;
  writeUnlocked(lock, write, nextHeaderLocked(state, true), nullptr);
}

void streamImpl::runCommandLocked(std::unique_lock<std::mutex>& lock, senderState& state, streamCmd cmd,
                                  const streamWriter& write) {
  if (auto* grant = std::get_if<addRecvQuotaCmd>(&cmd)) {
    state.pendingGrant += grant->newTokens;
    grantLocked(lock, state, write);
  } else if (auto* threshold = std::get_if<setRecvQuotaUpdateThresholdCmd>(&cmd)) {
    quotaUpdateThreshold = threshold->n;
    grantLocked(lock, state, write);
  } else if (auto* data = std::get_if<::rpc::sendCmd>(&cmd)) {
    // A message still queued when the stream was aborted is not sent.
    if (abortStatus != nullptr) {
      msgfree(data->msg);
      return;
    }
    writeUnlocked(lock, write, nextHeaderLocked(state, false), std::move(data->msg));
  } else if (auto* close = std::get_if<std::shared_ptr<closeSendCmd>>(&cmd)) {
    closeSendCmd& c = **close;
    core::Error err;
    if (abortStatus != nullptr) {
      msgfree(c.msg);
      err = abortStatus->Err();
    } else {
      StreamHeader h = nextHeaderLocked(state, c.msg == nullptr);
      h.set_end_of_data(true);
      err = writeUnlocked(lock, write, h, std::move(c.msg));
    }
    c.done = true;
    c.err = err;
    c.cond.notify_all();
  } else if (auto* abort = std::get_if<abortCmd>(&cmd)) {
    StreamHeader h = nextHeaderLocked(state, true);
    h.set_end_of_stream(true);
    ::status::ToProto(abort->st.get(), *h.mutable_status());
    writeUnlocked(lock, write, h, nullptr);
    state.finished = true;
  }
}

void streamImpl::runSender(const streamWriter& write) {
  senderState state;
  std::unique_lock lock(mu);
  for (;;) {
    while (send.empty() && !state.finished && !(sendClosed && recvClosed)) {
      internal::streamWaitsProbe()();
      sendCond.wait(lock);
    }
    if (send.empty() || state.finished) break;
    streamCmd cmd = std::move(send.front());
    send.pop_front();
    runCommandLocked(lock, state, std::move(cmd), write);
  }
  // Commands behind the end of the stream are dropped; a close command among
  // them learns the abort status.
  for (streamCmd& cmd : send) {
    if (auto* data = std::get_if<::rpc::sendCmd>(&cmd)) msgfree(data->msg);
    if (auto* close = std::get_if<std::shared_ptr<closeSendCmd>>(&cmd)) {
      msgfree((*close)->msg);
      (*close)->done = true;
      (*close)->err = abortStatus != nullptr ? abortStatus->Err() : streamClosed();
      (*close)->cond.notify_all();
    }
  }
  send.clear();
  senderDone = true;
  senderCond.notify_all();
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v.sender done", *this);
}

streamWriter serverStreamWriter(Call& call) {
  // Used only by the stream's sending task, which the server keeps the call
  // alive for.
  return [&call](const StreamHeader& h, messagePtr payload) {
    const std::string_view bytes = payload != nullptr ? payload->pay.text() : std::string_view();
    auto [sent, err] = call.sendResponse(nullptr, bytes, core::Now() - call.Start, h.end_of_stream(), &h);
    msgfree(sent);
    msgfree(payload);
    return err;
  };
}

}  // namespace rpc
