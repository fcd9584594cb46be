// The wrapper hook of the emergency policy-override mechanism: the RPC server
// passes each service handler through the process-wide hook. The default
// leaves a handler unchanged.
#pragma once

#include <functional>

#include "net/rpc/rpctypes/stream.h"

namespace rpchatchmere {

// A server handler: a call's context and its intercept data, giving the
// call's error or none.
using ServerHandler = rpctypes::ServerInterceptor;
// Wraps a server handler.
using InterceptHook = std::function<ServerHandler(ServerHandler)>;

// The identity: gives `handler` back.
ServerHandler defaultHook(ServerHandler handler);

// The hook in force: defaultHook from the component's init on. Replaced only
// during static initialisation; read afterwards without a lock.
InterceptHook& hook();

// Sets the hook to defaultHook.
void InitRpchatchmere();

}  // namespace rpchatchmere
