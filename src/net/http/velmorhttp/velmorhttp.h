// The registry of the runtime's debug pages: each page is registered on a
// handler table behind a wrapper that lets a request through only when the
// label access list allows it to debug (or, for some pages, when it comes from
// the local node; or when label checks are off, as in this program). Every
// registration is reported to the registration monitors, and "/httpz" lists
// the patterns of the table.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/help/handler_table.h"

namespace velmorhttp {

// Whether the wrappers consult the label access list; false, and nothing in
// this program sets it. Set before any page is served.
std::atomic<bool>& EnforceLabelACLs();

// The text form of the local node's fixed address on the in-house network, a
// unique-local IPv6 address of our own.
inline constexpr std::string_view localNodeULA = "fd5c:7e1a:44d0::1";

// What a registration monitor is told of each registration.
struct HandleMonitorInfo {
  std::string API;      // "HandleDebugging" or "HandleDebuggingOrLocalNode"
  std::string Pattern;
  bool DefaultHandler;  // registered through DefaultHandler()
  std::string CallerText;  // the registering caller's stack
};
using HandleMonitor = std::function<void(const HandleMonitorInfo&)>;

// Adds a monitor; monitors are called in the order they were added, one
// registration at a time. Nothing in this program adds one.
void AddHandleMonitor(HandleMonitor monitor);

class Handler {
 public:
  // A registry on `mux`, which must outlive it.
  explicit Handler(help::HandlerTable& mux);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers `handler` for `pattern` behind the label check with the label
  // "debugging". A pattern registered twice stops the process.
  void HandleDebugging(std::string pattern, help::HTTPHandler handler);
  // Registers `handler` for `pattern` behind the check that lets a request
  // from the local node through inside a cluster task, and otherwise asks the
  // label access list as HandleDebugging's wrapper does.
  void HandleDebuggingOrLocalNode(std::string pattern, help::HTTPHandler handler);

  // The "/httpz" page: the table's patterns, sorted, and whether each may be
  // reached from outside.
  void HTTPZHandler(help::Response& response, const help::Request& request) const;

 private:
  friend struct HandlerTestAccess;
  void handleMonitorHook(std::string_view api, const std::string& pattern) const;

  help::HandlerTable& mux_;
  mutable std::shared_mutex mu_;
  // Patterns that may be reached from outside; nothing in this program adds
  // one.
  std::map<std::string, bool, std::less<>> allowExternal_;
};

// A registry on `mux` with no pattern allowed from outside.
std::unique_ptr<Handler> NewHandler(help::HandlerTable& mux);

// The registry on the process's default handler table.
Handler& DefaultHandler();

// Prepares the pages' templates and values, and registers "/httpz",
// "/rateaclz", "/requestz" and "/tracez" with their help lines.
void InitVelmorhttp();

}  // namespace velmorhttp
