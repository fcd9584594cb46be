// Stack capture with the system unwinder; frames are named from the symbol
// tables of the loaded files.
#include "base/log/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/log/symbolizer.h"
#include "core/format.h"
#include "core/thread_id.h"

namespace logging {
namespace {

constexpr size_t kFirstPcCapacity = 256;

// Captures the calling thread's return addresses, starting `skip` frames
// above the caller of Capture (skip 0: the caller itself).
[[gnu::noinline]] std::vector<uintptr_t> Capture(int skip) {
  std::vector<void*> raw(kFirstPcCapacity);
  int n = 0;
  for (;;) {
    n = backtrace(raw.data(), static_cast<int>(raw.size()));
    if (static_cast<size_t>(n) < raw.size()) break;
    raw.resize(raw.size() * 2);
  }
  // The unwinder may report frames of its own first: the caller's frame is the
  // one holding the address Capture returns to.
  const void* into_caller = __builtin_return_address(0);
  int caller = 0;
  while (caller < n && raw[caller] != into_caller) ++caller;
  if (caller == n) caller = 1;
  std::vector<uintptr_t> pcs;
  for (int i = caller + skip; i < n; ++i) pcs.push_back(reinterpret_cast<uintptr_t>(raw[i]));
  return pcs;
}

struct Frame {
  std::string function;  // empty when unknown
  std::string object;
  uintptr_t offset = 0;  // from the function's entry
};

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

Frame Resolve(uintptr_t pc) {
  const Symbol sym = Symbolize(pc);
  return {sym.name.empty() ? std::string() : Demangle(sym.name), sym.object, sym.offset};
}

void AppendFrames(std::string& out, const std::vector<uintptr_t>& pcs) {
  for (uintptr_t pc : pcs) {
    const Frame f = Resolve(pc);
    if (f.function.empty()) {
      out += core::Sprintf("?\n\tpc=%#x\n", pc);
      continue;
    }
    out += core::Sprintf("%s()\n\t%s +%#x\n", f.function, f.object, f.offset);
  }
}

}  // namespace

std::string FunctionName(uintptr_t pc) { return Resolve(pc).function; }

std::string Stack::String() const {
  std::string out;
  out.reserve(4096);
  AppendFrames(out, pc);
  return out;
}

[[gnu::noinline]] std::vector<uintptr_t> CallerPC(int depth) { return Capture(1 + depth); }

[[gnu::noinline]] std::string CallerText(int depth) {
  std::string out = core::Sprintf("thread %d [running]:\n", core::ThreadId());
  AppendFrames(out, Capture(1 + depth));
  return out;
}

[[gnu::noinline]] ArgStack CallerWithArgs(int depth) {
  ArgStack s;
  s.pc = Capture(1 + depth);
  s.text = core::Sprintf("thread %d [running]:\n", core::ThreadId());
  AppendFrames(s.text, s.pc);
  return s;
}

std::string PruneFrames(std::string_view text, int skip) {
  const size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return std::string(text);
  size_t pos = header_end + 1;
  for (int lines = 0; lines < 2 * skip && pos < text.size(); ++lines) {
    if (text[pos] == '\n') break;  // an empty line ends this thread's dump
    const size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::string out(text.substr(0, header_end + 1));
  out.append(text.substr(pos));
  return out;
}

}  // namespace logging
