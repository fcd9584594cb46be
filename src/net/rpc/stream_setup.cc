// Making a stream object from its descriptor: the token unit, the limits of
// both directions and what follows from them.
#include <algorithm>

#include "net/rpc/call.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/stream.h"

namespace rpc {
namespace {

// The limits of one direction as the descriptor gives them.
struct directionLimits {
  int64_t initial = InitialTokenLimitForDisable;
  uint64_t max = 0;
  bool automatic = false;
};

// A direction's limits from the descriptor's initial and maximum values; a
// value whose presence bit is clear is not meaningful and reads as absent.
//   - Initial limit absent, -1 or any negative value but -3: no flow control
//     that way (-1).
//   - -3: automatic; the limit starts at AutomaticDefaultTokens, or at the
//     maximum when that is lower, and grows at most to the maximum.
//   - 0 or more: that static limit.
// The maximum is the descriptor's when present and positive; without one an
// automatic limit does not grow past its start.
directionLimits limitsOf(int64_t initial, bool initialSet, int64_t max, bool maxSet) {
  directionLimits limits;
  limits.max = maxSet && max > 0 ? static_cast<uint64_t>(max) : static_cast<uint64_t>(AutomaticDefaultTokens);
  if (!initialSet) return limits;
  if (initial == InitialTokenLimitForAutomatic) {
    limits.automatic = true;
    limits.initial = static_cast<int64_t>(std::min(limits.max, static_cast<uint64_t>(AutomaticDefaultTokens)));
  } else if (initial >= 0) {
    limits.initial = initial;
  }
  return limits;
}

// Grants to a flow-controlled peer go out once they add up to half its limit
// (at least 1), as under automatic growth; none without flow control.
int64_t grantThreshold(int64_t peerLimit) {
  if (peerLimit < 0) return 0;
  return std::max<int64_t>(peerLimit / 2, 1);
}

}  // namespace

rpctypes::TokenUnit tokenUnitFromDescription(std::string_view text) {
  if (text == "MESSAGE") return rpctypes::TokenUnitMessage;
  if (text == "BYTE") return rpctypes::TokenUnitByte;
  return rpctypes::TokenUnitByteGrace;
}

std::shared_ptr<streamImpl> newStream(Call& call, const StreamDesc& desc, bool isServer) {
  auto s = std::make_shared<streamImpl>(call, isServer);
  const int32_t bits = desc.OptionalFields;
  s->tokenUnit.store((bits & StDTokenUnit) != 0 ? tokenUnitFromDescription(desc.TokenUnit)
                                                : rpctypes::TokenUnitByteGrace,
                     std::memory_order_relaxed);
  const directionLimits client = limitsOf(desc.ClientInitialTokens, (bits & StDClientInitialTokens) != 0,
                                          desc.ClientMaxTokens, (bits & StDClientMaxTokens) != 0);
  const directionLimits server = limitsOf(desc.ServerInitialTokens, (bits & StDServerInitialTokens) != 0,
                                          desc.ServerMaxTokens, (bits & StDServerMaxTokens) != 0);
  const int64_t ownLimit = isServer ? server.initial : client.initial;
  const int64_t peerLimit = isServer ? client.initial : server.initial;
  {
    std::lock_guard lock(s->mu);
    s->initialClientTokens = client.initial;
    s->initialServerTokens = server.initial;
    s->maxClientTokens = client.max;
    s->maxServerTokens = server.max;
    s->clientUseAutoFlowControl = client.automatic;
    s->serverUseAutoFlowControl = server.automatic;
    s->useTokens = ownLimit >= 0;
    s->peerUseTokens = peerLimit >= 0;
    s->tokens = ownLimit;
    s->quotaUpdateThreshold = grantThreshold(peerLimit);
    // Only a client receives the legacy result form.
    if (!isServer && desc.LegacyResultType != nullptr) s->streamType = desc.LegacyStreamType;
  }
  call.sd = &desc;
  call.bidiStream = s;
  return s;
}

}  // namespace rpc
