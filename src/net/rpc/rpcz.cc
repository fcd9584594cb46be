// The RPC statistics hook and pages.
#include "net/rpc/rpcz.h"

#include "base/help/help.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "net/rpc/call.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/dravel_hook.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/peer.h"

namespace rpc {
namespace {

// Records finished calls in a statistics manager and serves the debug pages rendered from it. The
// pointer behind statsMgr() is the shared state: registerRPCzPagesAndHooks fills it and installs
// rpczHook, which turns a finished call into a key and a one-call sample. The hook returns early
// while the pointer is null, but the page handlers dereference it, so they need registration to
// have run. Rendered output arrives in pieces, which are appended to the response body in order.
core::Error writeTo(help::Response& response, std::string_view bytes) {
  response.body.append(bytes);
  return {};
}

}  // namespace

// Returns a reference to the pointer itself, so registration can assign through it.
rpcstats::Manager*& statsMgr() {
  static rpcstats::Manager* manager = nullptr;
  return manager;
}

void rpczHook(hookEvent event, Call& call, rpctrace::Payload&) {
  if (!EnableInstrumentation) return;
  if (event != hookClientFinished && event != hookServerResponse) return;
  if (call.req == nullptr || call.service.empty() || statsMgr() == nullptr) return;
  rpcstats::Key key;
  key.StatType = event == hookClientFinished ? "S" : "R";
  key.ServiceName = call.service;
  // Without an address the peer's host name identifies the other side; remotePeer must be set in
  // that case, since it is dereferenced.
  key.PeerAddress = call.remoteAddr.empty() ? call.remotePeer->UnauthenticatedHost : call.remoteAddr.String();
  key.Command = call.methodName;
  rpcstats::Stat stat;
  // A call without a status object is counted under status 0.
  stat.Status = call.status != nullptr ? rpcstatus::LegacyStatus(call.status.get()).value() : 0;
  // One call is one sample, so its total, minimum and maximum are the same duration; the server
  // time gets that value too.
  stat.Elapsed = stat.MinElapsed = stat.MaxElapsed = stat.ServerElapsed = call.elapsed;
  stat.RequestBytes = call.RequestLen;
  stat.ResponseBytes = call.RespLen;
  statsMgr()->Add(key, stat, call.Start);
}

void ServeRPCz(help::Response& response, const help::Request&) {
  statsMgr()->RenderStatsPage([&](std::string_view bytes) { return writeTo(response, bytes); },
                              EnableInstrumentation);
}

void ServeServices(help::Response& response, const help::Request& request) {
  // Both pages share this handler, so only the path tells them apart: "/rpcz/client" gives the
  // side "client".
  statsMgr()->RenderStatusTable([&](std::string_view bytes) { return writeTo(response, bytes); }, request,
                                pathSide(request.url), EnableInstrumentation);
}

std::string pathSide(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at one character, so "///" arrives here as "/", while "/rpcz/client/" has
  // become "/rpcz/client".
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  // A path without any slash is its own last element and is returned whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace internal {
// Meant to run once: each run appends the three hooks to the list again.
void registerRPCzPagesAndHooks() {
  rpcstats::serverStartTime();
  velmorhttp::DefaultHandler().HandleDebuggingOrLocalNode("/rpcz", ServeRPCz);
  help::Add("/rpcz", "prints statistics about this server's Rillet RPCs.");
  statsMgr() = &rpcstats::defaultManager();
  velmorhttp::DefaultHandler().HandleDebugging("/rpcz/client", ServeServices);
  velmorhttp::DefaultHandler().HandleDebugging("/rpcz/server", ServeServices);
  help::Add("/rpcz/client", "lists active client RPC connections");
  help::Add("/rpcz/server", "lists active server RPC connections");
  hooks().push_back({"monitorsHook", monitorsHook});
  hooks().push_back({"dravelHook", dravelHook});
  hooks().push_back({"rpczHook", rpczHook});
}
}  // namespace internal

}  // namespace rpc
