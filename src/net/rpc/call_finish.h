// The end of a client call: what the receive interceptors get of it, and the
// raise of a method's security level that a server asked for.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "net/rpc/intercept/intercept.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpctypes/call_info.h"
#include "util/status/status.h"

namespace rpc {

class Call;

// What Call::finishUsing builds for the receive interceptors: the call facts
// and the status, kept here because the data points at them.
struct finishedCall {
  rpctypes::CallInfo info;
  std::shared_ptr<const ::status::Status> status;
  std::optional<intercept::ReceiveCallData> data;
};

// For a call refused for insufficient security whose status names the level
// the server needs (NeedsBetterSecurityLevel): raises the state of the
// call's method descriptor, else its stream descriptor, to that level (2 to
// 4; any other value, absent included, reads as secNone). Answers the level
// and whether the descriptor was raised; (secStateDefault, false) without
// the extension or a descriptor.
std::pair<SecState, bool> upgradeSecurity(Call& call);

}  // namespace rpc
