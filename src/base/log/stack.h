// Stack dumps of the calling thread: as code addresses (`Stack`), as text
// (`CallerText`), and both together (`ArgStack`) for FATAL records and
// log_backtrace_at. Used only on rare paths; nothing here is fast.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace logging {

struct Stack {
  std::vector<uintptr_t> pc;  // innermost first
  // One frame per two lines: "function()" and "\t<object> +0x<offset>".
  std::string String() const;
};

struct ArgStack {
  std::string text;
  std::vector<uintptr_t> pc;
  std::string String() const { return text; }
  // The program's own lines: a record keeps them as they stand.
  void Format(std::string& out, const core::FormatSpec&) const { out += text; }
};

// The calling thread's stack text: a header line, then two lines per frame,
// starting at the caller of CallerText moved up by `depth` frames.
std::string CallerText(int depth);
// The calling thread's code addresses, starting at the caller of CallerPC moved
// up by `depth` frames.
std::vector<uintptr_t> CallerPC(int depth);
// Both of the above, starting at the caller of CallerWithArgs moved up by `depth`.
ArgStack CallerWithArgs(int depth);

// The demangled name of the function holding code address `pc`; empty when
// it cannot be named.
std::string FunctionName(uintptr_t pc);

// Drops the innermost frames of `stack` while `inner(function name)` holds.
template <typename Pred>
void DropInnerFrames(ArgStack& stack, Pred inner);

// Removes `skip` frames (two lines each) after the header line of `text`,
// stopping early at the end of the text or before an empty line.
std::string PruneFrames(std::string_view text, int skip);

template <typename Pred>
void DropInnerFrames(ArgStack& stack, Pred inner) {
  size_t n = 0;
  while (n < stack.pc.size() && inner(FunctionName(stack.pc[n]))) ++n;
  stack.pc.erase(stack.pc.begin(), stack.pc.begin() + static_cast<std::ptrdiff_t>(n));
  stack.text = PruneFrames(stack.text, static_cast<int>(n));
}

}  // namespace logging
