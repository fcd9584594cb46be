// Stack traces: return addresses from the unwinder linked into the program,
// named by the C library's backtrace facility when printed.
#include "base/hooks/stack_text.h"

#include <execinfo.h>
#include <unwind.h>

#include <cstdint>

#include <cstdlib>

#include "core/format.h"
#include "core/thread_id.h"

namespace hooks {
namespace {
constexpr int kMaxFrames = 64;

struct Frames {
  void* at[kMaxFrames];
  int n = 0;
};

_Unwind_Reason_Code keepFrame(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<Frames*>(arg);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0 || frames->n == kMaxFrames) return _URC_END_OF_STACK;
  frames->at[frames->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// The stack without this function's frame and `skip` more above it. The
// unwinder is called directly, as the C library's backtrace would, since that
// loads the shared unwinder library on its first call: a capture at start-up
// (every flush hook registers one) would load it in every process.
__attribute__((noinline)) CapturedStack Capture(int skip) {
  Frames captured;
  _Unwind_Backtrace(keepFrame, &captured);
  void** frames = captured.at;
  const int n = captured.n;
  const int first = 1 + skip;
  std::vector<void*> kept;
  if (n > first) kept.assign(frames + first, frames + n);
  return CapturedStack(static_cast<long>(core::ThreadId()), std::move(kept));
}

}  // namespace

// Both entry points drop their own frame: the trace starts at their caller.
// The empty statement after the call keeps it from becoming a jump, which
// would take the frame away by itself.
__attribute__((noinline)) CapturedStack CaptureStack() {
  CapturedStack stack = Capture(1);
  asm volatile("");
  return stack;
}

std::string CapturedStack::Text() const {
  std::string text = core::Sprintf("task %d [running]:\n", task_);
  const int n = static_cast<int>(frames_.size());
  char** symbols = n > 0 ? backtrace_symbols(frames_.data(), n) : nullptr;
  for (int i = 0; i < n; ++i) {
    text += symbols ? symbols[i] : core::Sprintf("%p", frames_[i]);
    text += '\n';
  }
  std::free(symbols);
  return text;
}

__attribute__((noinline)) std::string CurrentStackText() {
  std::string text = Capture(1).Text();
  asm volatile("");
  return text;
}

}  // namespace hooks
