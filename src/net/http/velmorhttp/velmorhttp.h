// The registry of the runtime's debug pages: each page is registered on the
// process-wide handler table behind a wrapper that lets a request through only
// when the label access list allows it to debug (or when label checks are off,
// as in this program).
#pragma once

#include <atomic>
#include <string>

#include "base/help/handler_table.h"

namespace velmorhttp {

// Whether the wrappers consult the label access list; false, and nothing in
// this program sets it. Set before any page is served.
std::atomic<bool>& EnforceLabelACLs();

class Handler {
 public:
  // Registers `handler` for `pattern` behind the label check with the label
  // "debugging". A pattern registered twice stops the process.
  void HandleDebugging(std::string pattern, help::HTTPHandler handler);
};

// The registry on the process-wide handler table.
Handler& DefaultHandler();

}  // namespace velmorhttp
