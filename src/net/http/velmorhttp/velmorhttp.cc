// Registering debug pages behind the debugging checks, and the registration
// monitors.
#include "net/http/velmorhttp/velmorhttp.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/log/stack.h"
#include "core/env.h"
#include "net/http/velmorhttp/host_port.h"
#include "net/rpc/aclreg/label_acl.h"

namespace velmorhttp {
namespace {

constexpr std::string_view kDebuggingLabel = "debugging";

struct HandleMonitors {
  std::shared_mutex mu;
  std::vector<HandleMonitor> list;
};

HandleMonitors& handleMonitors() {
  static auto* monitors = new HandleMonitors;
  return *monitors;
}

// Serves the page unless `refusal` is set; a refused request gets status 403
// and the refusal's text on a line of its own.
void serveUnlessRefused(const core::Error& refusal, const help::HTTPHandler& page, help::Response& response,
                        const help::Request& request) {
  if (refusal) {
    response.status = 403;
    response.body += refusal.Message() + "\n";
    return;
  }
  page(response, request);
}

// None when label checks are off or the access list lets the requester reach
// what `label` guards.
core::Error checkLabel(const help::Request& request, std::string_view label) {
  if (!EnforceLabelACLs().load()) return {};
  return aclreg::LabelACL().CheckAccessHTTP(request, label);
}

help::HTTPHandler labelACLHandler(std::string label, help::HTTPHandler h) {
  return [label = std::move(label), h = std::move(h)](help::Response& response, const help::Request& request) {
    serveUnlessRefused(checkLabel(request, label), h, response, request);
  };
}

// Whether the request comes from the local node's address while this process
// runs as a cluster task (read when the request arrives).
bool fromLocalNode(const help::Request& request) {
  if (core::Getenv("PELLAR_TASK_HANDLE").empty()) return false;
  std::optional<HostPort> split = SplitHostPort(request.remote_addr);
  return split.has_value() && split->host == localNodeULA;
}

core::Error isAllowed(const help::Request& request) {
  if (!EnforceLabelACLs().load() || fromLocalNode(request)) return {};
  return aclreg::LabelACL().CheckAccessHTTP(request, kDebuggingLabel);
}

help::HTTPHandler localNodeOrDebuggingHandler(help::HTTPHandler h) {
  return [h = std::move(h)](help::Response& response, const help::Request& request) {
    serveUnlessRefused(isAllowed(request), h, response, request);
  };
}

}  // namespace

std::atomic<bool>& EnforceLabelACLs() {
  static std::atomic<bool> enforce{false};
  return enforce;
}

void AddHandleMonitor(HandleMonitor monitor) {
  HandleMonitors& monitors = handleMonitors();
  std::unique_lock lock(monitors.mu);
  monitors.list.push_back(std::move(monitor));
}

Handler::Handler(help::HandlerTable& mux) : mux_(mux) {}

// Kept out of line so that its caller's caller is the registering component.
[[gnu::noinline]] void Handler::handleMonitorHook(std::string_view api, const std::string& pattern) const {
  HandleMonitors& monitors = handleMonitors();
  std::unique_lock lock(monitors.mu);
  // The stack is symbolised only for a monitor: no start-up pays for it.
  if (monitors.list.empty()) return;
  const HandleMonitorInfo info{std::string(api), pattern, this == &DefaultHandler(), logging::CallerText(2)};
  for (const HandleMonitor& monitor : monitors.list) monitor(info);
}

void Handler::HandleDebugging(std::string pattern, help::HTTPHandler handler) {
  handleMonitorHook("HandleDebugging", pattern);
  mux_.Handle(std::move(pattern), labelACLHandler(std::string(kDebuggingLabel), std::move(handler)));
}

void Handler::HandleDebuggingOrLocalNode(std::string pattern, help::HTTPHandler handler) {
  handleMonitorHook("HandleDebuggingOrLocalNode", pattern);
  mux_.Handle(std::move(pattern), localNodeOrDebuggingHandler(std::move(handler)));
}

std::unique_ptr<Handler> NewHandler(help::HandlerTable& mux) { return std::make_unique<Handler>(mux); }

Handler& DefaultHandler() {
  static Handler* handler = NewHandler(help::DefaultHandlers()).release();
  return *handler;
}

}  // namespace velmorhttp
