// The RPC statistics of this process: the call hook that records every
// finished call sent or received, and the debug pages /rpcz, /rpcz/client
// and /rpcz/server that show them (registered at start-up, never served in
// this program).
#pragma once

#include "base/help/handler_table.h"
#include "net/rpc/call_hooks.h"

namespace rpcstats {
class Manager;
}

namespace rpc {

// The manager the hook records into and the pages render: the statistics
// manager's process default, taken at start-up.
rpcstats::Manager*& statsMgr();

// Records a finished call: event 4 under stat type "S", event 7 under "R";
// nothing for other events, while instrumentation is off, or for a call
// without request header or service.
void rpczHook(hookEvent event, Call& call, rpctrace::Payload& pay);

// "/rpcz": the statistics page.
void ServeRPCz(help::Response& response, const help::Request& request);
// "/rpcz/client" and "/rpcz/server": the channel table of the side named by
// the last element of the request's path.
void ServeServices(help::Response& response, const help::Request& request);

// The side a page path names: its last element, trailing slashes removed;
// "." for an empty path, "/" for slashes only.
std::string pathSide(std::string_view path);

namespace internal {
// The start-up step: server start time, the pages and their help entries,
// the statistics manager, then the monitors, tracing and statistics hooks.
void registerRPCzPagesAndHooks();
}  // namespace internal

}  // namespace rpc
