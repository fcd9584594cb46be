// Sink registries and the one-format, many-sinks Printf.
#include "base/log/sink.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/log/line_format.h"

namespace logging {
namespace {

constexpr size_t kLineReserve = 256;

struct Registry {
  std::mutex mu;  // guards the lists; never held while a sink runs
  std::vector<TextSink*> text;
  std::vector<StructuredSink*> structured;
};

// Never destroyed: records may be logged during exit.
Registry& Sinks() {
  static auto* registry = new Registry;
  return *registry;
}

// The sinks of one record, copied under the registry lock so that a sink may
// log or register while the record is written. The usual few fit inline;
// more spill to the heap rather than being dropped.
template <typename Sink>
class SinkList {
 public:
  void Add(Sink* sink) {
    if (n_ < kInline) {
      inline_[n_++] = sink;
    } else {
      more_.push_back(sink);
    }
  }
  size_t size() const { return n_ + more_.size(); }
  Sink* operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr size_t kInline = 4;
  Sink* inline_[kInline];
  size_t n_ = 0;
  std::vector<Sink*> more_;
};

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

void RegisterTextSink(TextSink& sink) {
  std::lock_guard lock(Sinks().mu);
  Sinks().text.push_back(&sink);
}
void RegisterStructuredSink(StructuredSink& sink) {
  std::lock_guard lock(Sinks().mu);
  Sinks().structured.push_back(&sink);
}

EmitResult Printf(Meta& meta, std::string_view format, std::span<const core::FormatArg> args) {
  ++meta.depth;
  EmitResult total;
  SinkList<TextSink> text;
  SinkList<StructuredSink> structured;
  {
    std::lock_guard lock(Sinks().mu);
    for (TextSink* sink : Sinks().text) text.Add(sink);
    for (StructuredSink* sink : Sinks().structured) structured.Add(sink);
  }
  SinkList<TextSink> enabled;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i]->Enabled(meta)) enabled.Add(text[i]);
  }
  if (enabled.size() > 0) {
    BufferClaim claim;
    std::string& line = claim.buffer();
    FormatLine(line, meta, format, args);
    for (size_t i = 0; i < enabled.size(); ++i) Keep(total, enabled[i]->Emit(meta, line));
  }
  for (size_t i = 0; i < structured.size(); ++i) {
    if (!meta.stack && structured[i]->WantStack(meta)) meta.stack = Stack{CallerPC(meta.depth)};
    Keep(total, structured[i]->Printf(meta, format, args));
  }
  return total;
}

}  // namespace logging
