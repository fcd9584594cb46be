// The stream object's small operations: token units, the peer, grants of
// receive quota, the command list and the flow fragment.
#include "net/rpc/stream.h"

#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/log/log.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/startup_patterns.h"
#include "util/status/status.h"
#include "webutil/safehtml/escape.h"
#include "webutil/safehtml/template.h"
#include "webutil/safehtml/value.h"

namespace rpc {
namespace {

// Implements the short stream operations, which read or record state under `mu` and leave anything
// for the wire to the sending task. Public calls take `mu` and then use the variants that expect
// it held. Grants and threshold changes become commands that sendCmd appends to `send` and
// announces through `sendCond`. The token unit is read atomically, without the lock.
constexpr std::string_view kFlowHTMLError = "error in rpc::streamImpl::HTML";

// What the flow template reads.
struct flowData {
  int64_t AvailableTokens = 0;

  safehtml::Value value() const { return safehtml::Value(safehtml::Record{{"AvailableTokens", AvailableTokens}}); }
};

}  // namespace

bool isQuotaBytes(rpctypes::TokenUnit unit) {
  return unit != rpctypes::TokenUnitMessage && unit != rpctypes::TokenUnitUnknown;
}

// A 100-byte payload costs 100 when tokens count bytes and 1 when they count messages; an empty
// one costs 0 and 1.
int64_t tokenCost(rpctypes::TokenUnit unit, int64_t payloadBytes) { return isQuotaBytes(unit) ? payloadBytes : 1; }

streamImpl::streamImpl(Call& call, bool isServer) : isServer(isServer), call(&call) {}

streamImpl::~streamImpl() = default;

void streamImpl::AddRecvQuota(int64_t amount) {
  std::lock_guard lock(mu);
  addRecvQuota(amount);
}

bool streamImpl::IsQuotaBytes() { return isQuotaBytes(tokenUnit.load(std::memory_order_relaxed)); }

rpctypes::StreamPeer streamImpl::Peer() {
  std::lock_guard lock(mu);
  return {peer, raddr, peerInited};
}

std::pair<int64_t, bool> streamImpl::SendQuota() {
  std::lock_guard lock(mu);
  if (!useTokens) return {0, false};
  return {tokens, true};
}

void streamImpl::SetRecvQuotaUpdateThreshold(int64_t threshold) {
  std::lock_guard lock(mu);
  SetRecvQuotaUpdateThresholdLocked(threshold);
}

rpctypes::TokenUnit streamImpl::TokenUnit() { return tokenUnit.load(std::memory_order_relaxed); }

std::string streamImpl::String() const { return core::Sprintf("rpc.streamImpl(%s)", *call); }

std::string streamImpl::HTML() {
  int64_t available = 0;
  {
    // Only the copy is made under the lock; rendering runs after it, so it does not hold up
    // senders and receivers.
    std::lock_guard lock(mu);
    available = tokens;
  }
  return internal::flowHTML(*flowTmpl(), available);
}

void streamImpl::initPeer(rpctypes::Peer p, netaddr::Addr addr) {
  std::lock_guard lock(mu);
  if (peerInited) logging::Errorf("BUG: %s: peer already inited for stream", *call);
  peer = std::move(p);
  raddr = std::move(addr);
  peerInited = true;
}

void streamImpl::addRecvQuota(int64_t n) {
  // One closed half is not enough to drop the grant: the peer may still be sending after this side
  // has finished.
  if (!peerUseTokens || (sendClosed && recvClosed)) return;
  // The limit of the direction the peer sends in.
  const int64_t peerInitialTokens = isServer ? initialClientTokens : initialServerTokens;
  // The limit is copied into the command now, under `mu`, so a later change does not alter a
  // queued grant.
  sendCmd(addRecvQuotaCmd{.newTokens = n, .peerInitialTokens = peerInitialTokens});
}

void streamImpl::SetRecvQuotaUpdateThresholdLocked(int64_t n) {
  if (sendClosed && recvClosed) return;
  sendCmd(setRecvQuotaUpdateThresholdCmd{.n = n});
}

void streamImpl::sendCmd(streamCmd cmd) {
  send.push_back(std::move(cmd));
  sendCond.notify_all();
}

namespace internal {

std::string withMessageType(std::string format, const google::protobuf::Message& m) {
  // `format` must contain "%T", or replace throws std::out_of_range; only the first one is
  // replaced. For a message named a.B, "bad %T" becomes "bad *a.B".
  format.replace(format.find("%T"), 2, "*" + m.GetDescriptor()->full_name());
  return format;
}

std::string flowHTML(const safehtml::Template& flow, int64_t availableTokens) {
  std::string out;
  if (core::Error err = flow.Execute(out, flowData{.AvailableTokens = availableTokens}.value())) {
    logging::Errorf("error rendering streamImpl HTML: %v", err);
    std::string escaped;
    safehtml::internal::EscapeHtml(escaped, kFlowHTMLError);
    // Whatever was rendered into `out` before the failure is dropped.
    return escaped;
  }
  return out;
}

}  // namespace internal

}  // namespace rpc
