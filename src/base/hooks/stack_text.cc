// Stack traces from the C library's backtrace facility.
#include "base/hooks/stack_text.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "core/format.h"

namespace hooks {
namespace {
constexpr int kMaxFrames = 64;
constexpr int kOwnFrames = 1;  // CurrentStackText itself
}  // namespace

std::string CurrentStackText() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::string text = core::Sprintf("task %d [running]:\n", static_cast<long>(syscall(SYS_gettid)));
  char** symbols = backtrace_symbols(frames, n);
  for (int i = kOwnFrames; i < n; ++i) {
    text += symbols ? symbols[i] : core::Sprintf("%p", frames[i]);
    text += '\n';
  }
  std::free(symbols);
  return text;
}

}  // namespace hooks
