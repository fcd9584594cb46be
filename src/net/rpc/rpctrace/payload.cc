// Payload summaries: pooled, filled on the call's path with no formatting,
// and printed only when the request-trace page shows them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/rpc/rpctrace/internal.h"

namespace rpctrace {

std::atomic<int64_t> maxRequestzPayload{0};

namespace internal {
namespace {

struct payloadPool {
  std::mutex mu;
  std::vector<std::shared_ptr<payload>> free;
};

payloadPool& pool() {
  static auto* p = new payloadPool;
  return *p;
}

}  // namespace

void payload::fill(const rpctrace::Payload& hd, const google::protobuf::Message& type, int64_t limit) {
  std::unique_lock lock(mu);
  // The type outlives the summary; the caller's message need not.
  descriptor = type.GetDescriptor();
  factory = type.GetReflection()->GetMessageFactory();
  if (!hd.Pay || hd.PayLen > limit) {
    len = hd.PayLen;
    return;
  }
  // Only bytes that are there: a length beyond them never shows what a
  // previous payload left in the buffer.
  const size_t n = std::min(static_cast<size_t>(std::max<int64_t>(hd.PayLen, 0)), hd.Pay->size());
  if (raw.capacity() < n) {
    std::string fresh;
    fresh.reserve(std::max(n, kMinPayloadBuffer));
    raw.swap(fresh);
  }
  raw.assign(hd.Pay->data(), n);
}

void payload::clear() {
  std::unique_lock lock(mu);
  descriptor = nullptr;
  factory = nullptr;
  len = 0;
  raw.clear();
}

std::string payload::String() const {
  std::shared_lock lock(mu);
  if (descriptor == nullptr) return core::Sprintf("%v [%d bytes]", nullptr, len);
  if (raw.empty()) return core::Sprintf("%v [%d bytes]", descriptor->full_name(), len);
  const google::protobuf::Message* prototype = factory->GetPrototype(descriptor);
  std::unique_ptr<google::protobuf::Message> m(prototype != nullptr ? prototype->New() : nullptr);
  if (m == nullptr || !m->ParseFromString(raw)) {
    return core::Sprintf("(bad proto: %v)", core::New("proto: cannot parse invalid wire-format data"));
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  std::string text;
  printer.PrintToString(*m, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

size_t payload::rawLength() const {
  std::shared_lock lock(mu);
  return raw.size();
}
size_t payload::rawCapacity() const {
  std::shared_lock lock(mu);
  return raw.capacity();
}
int64_t payload::length() const {
  std::shared_lock lock(mu);
  return len;
}

std::shared_ptr<payload> newPayload() {
  payloadPool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      std::shared_ptr<payload> s = std::move(p.free.back());
      p.free.pop_back();
      return s;
    }
  }
  return std::make_shared<payload>();
}

void freePayload(std::shared_ptr<payload> s) {
  payloadPool& p = pool();
  std::lock_guard lock(p.mu);
  p.free.push_back(std::move(s));
}

void payloadRecycler(const requestz::PayloadPtr& p) {
  std::shared_ptr<payload> s = std::dynamic_pointer_cast<payload>(p);
  if (s == nullptr) return;
  s->clear();
  freePayload(std::move(s));
}

}  // namespace internal

void Trace::RecordPayload(const Payload& hd, const google::protobuf::Message& typ, std::source_location where) {
  requestz::Trace* tr = tr_.load();
  if (tr == nullptr) {
    logging::ErrorDepth(where, "BUG: RecordPayload with no trace");
    return;
  }
  std::shared_ptr<internal::payload> s = internal::newPayload();
  s->fill(hd, typ, maxRequestzPayload.load(std::memory_order_relaxed));
  tr->LazyLog(std::move(s), true);
}

}  // namespace rpctrace
