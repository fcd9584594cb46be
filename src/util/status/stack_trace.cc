// util_status_save_stack_trace and the stack text appended to status messages.
#include "util/status/stack_trace.h"

#include <atomic>

#include "base/flag/flag.h"
#include "base/hooks/stack_text.h"

namespace status {
namespace {

// Holds the address of the flag's own variable rather than a copy of its value, so SaveStackTrace
// sees every later change of the flag; the pointer is null, and the answer false, until
// DeclareStackTraceFlag stores it.
std::atomic<const bool*> save_stack_trace{nullptr};

}  // namespace

void DeclareStackTraceFlag() {
  save_stack_trace.store(&flag::Bool("util_status_save_stack_trace", false,
                                     "Save and display the full stack trace of the point of non-ok util statuses"));
}

bool SaveStackTrace() {
  const bool* value = save_stack_trace.load(std::memory_order_acquire);
  return value != nullptr && *value;
}

std::string CallerStackText() { return hooks::CurrentStackText(); }

}  // namespace status
