// Sink registries and the one-format, many-sinks Printf.
#include "base/log/sink.h"

#include <string>
#include <vector>

#include "base/log/line_format.h"

namespace logging {
namespace {

constexpr size_t kMaxTextSinks = 4;
constexpr size_t kLineReserve = 256;

std::vector<TextSink*>& TextSinks() {
  static auto* sinks = new std::vector<TextSink*>();
  return *sinks;
}
std::vector<StructuredSink*>& StructuredSinks() {
  static auto* sinks = new std::vector<StructuredSink*>();
  return *sinks;
}

// Each thread formats into its own buffer, so the line costs no allocation
// once the buffer has grown to the usual line length.
std::string& LineBuffer() {
  thread_local std::string buffer = [] {
    std::string b;
    b.reserve(kLineReserve);
    return b;
  }();
  return buffer;
}

void Keep(EmitResult& total, const EmitResult& one) {
  if (one.count > total.count) total.count = one.count;
  if (one.error && !total.error) total.error = one.error;
}

// Marks the thread's line buffer busy, so that a record logged while another
// is being formatted (by a value's text form) uses a buffer of its own.
class BufferClaim {
 public:
  BufferClaim() : owner_(!busy_) { busy_ = true; }
  ~BufferClaim() {
    if (owner_) busy_ = false;
  }
  std::string& buffer() { return owner_ ? LineBuffer() : own_; }

 private:
  static thread_local bool busy_;
  bool owner_;
  std::string own_;
};
thread_local bool BufferClaim::busy_ = false;

}  // namespace

void RegisterTextSink(TextSink& sink) { TextSinks().push_back(&sink); }
void RegisterStructuredSink(StructuredSink& sink) { StructuredSinks().push_back(&sink); }

EmitResult Printf(Meta& meta, std::string_view format, std::span<const core::FormatArg> args) {
  ++meta.depth;
  EmitResult total;
  TextSink* enabled[kMaxTextSinks];
  size_t n = 0;
  for (TextSink* sink : TextSinks()) {
    if (n < kMaxTextSinks && sink->Enabled(meta)) enabled[n++] = sink;
  }
  if (n > 0) {
    BufferClaim claim;
    std::string& line = claim.buffer();
    FormatLine(line, meta, format, args);
    for (size_t i = 0; i < n; ++i) Keep(total, enabled[i]->Emit(meta, line));
  }
  for (StructuredSink* sink : StructuredSinks()) {
    if (!meta.stack && sink->WantStack(meta)) meta.stack = Stack{CallerPC(meta.depth)};
    Keep(total, sink->Printf(meta, format, args));
  }
  return total;
}

}  // namespace logging
