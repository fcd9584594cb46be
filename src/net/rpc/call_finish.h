// The end of a client call: what the receive interceptors get of it, the
// status of an attempt whose connection went under it, and the raise of a
// method's security level that a server asked for.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpctypes/call_info.h"
#include "util/status/status.h"

namespace rpc {

class Call;
class netAddrConn;

// What Call::finishUsing builds for the receive interceptors: the call facts
// and the status, kept here because the data points at them.
struct finishedCall {
  rpctypes::CallInfo info;
  std::shared_ptr<const ::status::Status> status;
  std::optional<intercept::ReceiveCallData> data;
};

// The status of a call's attempt that failed because its connection went
// under it (a write on a wire connection that closed, a connection found
// closed, a stream's first message whose wire connection was gone when its
// sending task came to take it): the closing status once the call's channel
// is closing, whichever of the failure and the close came first; else the
// status `nc` (may be null) failed its calls with, once it closed, as a
// call still listed on it gets; else `cause`. Neither the call's lock nor
// `nc`'s is held by the caller.
core::Error lostConnectionStatus(const Call& call, netAddrConn* nc, const core::Error& cause);

// For a call refused for insufficient security whose status names the level
// the server needs (NeedsBetterSecurityLevel): raises the state of the
// call's method descriptor, else its stream descriptor, to that level (2 to
// 4; any other value, absent included, reads as secNone). Answers the level
// and whether the descriptor was raised; (secStateDefault, false) without
// the extension or a descriptor.
std::pair<SecState, bool> upgradeSecurity(Call& call);

}  // namespace rpc
