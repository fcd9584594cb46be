// The flag util_status_save_stack_trace and the stack text that statuses carry
// when it is on.
#pragma once

#include <string>

namespace status {

// Declares util_status_save_stack_trace on the process-wide flag set (once,
// from the status component's init).
void DeclareStackTraceFlag();
// The flag's value; false before it is declared.
bool SaveStackTrace();
// The calling task's stack as the platform formats it.
std::string CallerStackText();

}  // namespace status
