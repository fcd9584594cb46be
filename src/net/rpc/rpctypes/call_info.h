// The read-only facts of a running or finished call, as the call object builds
// them for hooks, interceptors and statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/duration.h"
#include "net/base/netaddr/netaddr.h"
#include "net/base/netqos/netqos.h"
#include "net/loadshedding/proto/request_qos.pb.h"
#include "net/rpc/legacyutil/stream_type.h"
#include "net/rpc/rpctypes/peer.h"
#include "security/narv/l2/proto/securitylevel.pb.h"

namespace rpctypes {

struct CallInfo {
  core::Time Start{};
  core::Duration Elapsed{0};
  // From the response header.
  core::Time ServerStart{};
  core::Duration ServerElapsed{0};
  core::Duration ElapsedOnSend{0};
  core::Duration ElapsedOnRecv{0};
  core::Duration ElapsedOnCloseSend{0};
  int64_t RequestLen = 0;
  int64_t RespLen = 0;
  netqos::Class QOS;
  int64_t WireInBytes = 0;
  int64_t WireOutBytes = 0;
  netaddr::Addr RemoteAddr;
  Peer RemotePeer;
  uint64_t RequestID = 0;
  uint64_t ParentRequestID = 0;
  uint64_t TraceID = 0;
  bool TracingEnabled = false;
  bool Streaming = false;
  // The security layer's protocol name.
  std::string Protocol;
  // Privacy and integrity when the frames were encrypted, else integrity when
  // they were signed, else none.
  security_narv_l2::SecurityLevel SecurityLevel = security_narv_l2::SECURITY_NONE;
  legacyutil::StreamType LegacyStreamType = legacyutil::Modern;
  std::optional<net::loadshedding::RequestQoS_Criticality> Criticality;
  // The record describes one attempt of a retried call.
  bool IsRequestAttempt = false;
};

}  // namespace rpctypes
