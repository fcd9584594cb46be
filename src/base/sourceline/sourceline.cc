// Lookups through libbacktrace.
#include "base/sourceline/sourceline.h"

#include <backtrace.h>
#include <dlfcn.h>

namespace sourceline {
namespace {

// The reader's state is made once and shared by every task.
backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return s;
}

}  // namespace

Line Lookup(uintptr_t pc) {
  Line found;
  backtrace_state* s = state();
  if (s == nullptr) return found;
  // An address in no loaded object has no line. The line tables keep entries
  // of code the linker dropped at address 0, which in a position-dependent
  // executable would otherwise answer for the lowest addresses.
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(pc), &info) == 0) return found;
  // The last answer is the function that holds the address; those before it
  // are functions inlined into it.
  backtrace_pcinfo(
      s, pc,
      [](void* data, uintptr_t, const char* file, int line, const char*) -> int {
        auto* out = static_cast<Line*>(data);
        if (file != nullptr) {
          out->file = file;
          out->line = line;
        }
        return 0;
      },
      [](void*, const char*, int) {}, &found);
  return found;
}

}  // namespace sourceline
