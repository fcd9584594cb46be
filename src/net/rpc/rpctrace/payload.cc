// Payload summaries: pooled, filled on the call's path with no formatting,
// and printed only when the request-trace page shows them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/proto2/schema_lookup.h"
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

// Summaries are pooled per thread first: the entry drops summaries on the
// thread that records the next one, so in the usual case a summary goes round
// with no lock. Beyond kThreadPooled, and when the thread ends, they go to the
// shared pool.
constexpr size_t kThreadPooled = 32;

struct threadPool {
  std::vector<std::shared_ptr<payload>> free;
  ~threadPool();
};

// 0 before the thread's pool is made, 1 while it lives, 2 once it has ended.
thread_local int threadPoolState = 0;

threadPool::~threadPool() {
  threadPoolState = 2;
  if (free.empty()) return;
  payloadPool& p = pool();
  std::lock_guard lock(p.mu);
  for (auto& s : free) p.free.push_back(std::move(s));
}

// The thread's pool; null while the thread ends.
threadPool* localPool() {
  if (threadPoolState == 2) return nullptr;
  thread_local threadPool local;
  threadPoolState = 1;
  return &local;
}

// The types of the last generated classes seen on this thread, by class. A
// generated class has one type for good; dynamic messages share one class
// among many types, so only a class that is the generated factory's own class
// of its type is kept.
struct typeCache {
  static constexpr size_t kSize = 4;
  std::array<const std::type_info*, kSize> cls{};
  std::array<const google::protobuf::Descriptor*, kSize> type{};
  size_t next = 0;
};

// The message type of `m`, and whether it is of the generated pool. Each
// lookup of a generated message's type is a once-check of its own: a class
// seen before on this thread is one comparison.
const google::protobuf::Descriptor* typeOf(const google::protobuf::Message& m, bool& generated) {
  thread_local typeCache cache;
  const std::type_info* cls = &typeid(m);
  for (size_t i = 0; i < typeCache::kSize; ++i) {
    if (cache.cls[i] == cls) {
      generated = true;
      return cache.type[i];
    }
  }
  const google::protobuf::Descriptor* type = m.GetDescriptor();
  generated = proto2::IsGeneratedPool(type->file()->pool());
  if (generated) {
    const google::protobuf::Message* own = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    if (own != nullptr && &typeid(*own) == cls) {
      cache.cls[cache.next] = cls;
      cache.type[cache.next] = type;
      cache.next = (cache.next + 1) % typeCache::kSize;
    }
  }
  return type;
}

}  // namespace

void payload::fill(const rpctrace::Payload& hd, const google::protobuf::Message& type, int64_t limit) {
  // The type outlives the summary; the caller's message need not. A type of
  // the generated pool is printed through the generated factory (asked for
  // when printing), so its metadata is not looked up again here.
  bool generated = false;
  const google::protobuf::Descriptor* kind = typeOf(type, generated);
  google::protobuf::MessageFactory* types = generated ? nullptr : type.GetReflection()->GetMessageFactory();
  std::lock_guard lock(mu);
  cleared.store(false, std::memory_order_relaxed);
  descriptor = kind;
  factory = types;
  if (!hd.Pay || hd.PayLen > limit) {
    len = hd.PayLen;
    raw.clear();
    return;
  }
  // Kept bytes show themselves; a length left by an earlier payload must not.
  len = 0;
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

void payload::clear() { cleared.store(true, std::memory_order_relaxed); }

std::string payload::String() const {
  const google::protobuf::Descriptor* type = nullptr;
  google::protobuf::MessageFactory* types = nullptr;
  std::string bytes;
  int64_t length = 0;
  {
    std::lock_guard lock(mu);
    if (cleared.load(std::memory_order_relaxed)) return core::Sprintf("%v [%d bytes]", nullptr, 0);
    type = descriptor;
    types = factory;
    bytes = raw;
    length = len;
  }
  if (type == nullptr) return core::Sprintf("%v [%d bytes]", nullptr, length);
  if (bytes.empty()) return core::Sprintf("%v [%d bytes]", type->full_name(), length);
  if (types == nullptr) types = google::protobuf::MessageFactory::generated_factory();
  const google::protobuf::Message* prototype = types->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> m(prototype != nullptr ? prototype->New() : nullptr);
  if (m == nullptr || !m->ParseFromString(bytes)) {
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
  std::lock_guard lock(mu);
  return cleared.load(std::memory_order_relaxed) ? 0 : raw.size();
}
size_t payload::rawCapacity() const {
  std::lock_guard lock(mu);
  return raw.capacity();
}
int64_t payload::length() const {
  std::lock_guard lock(mu);
  return cleared.load(std::memory_order_relaxed) ? 0 : len;
}

std::shared_ptr<payload> newPayload() {
  if (threadPool* local = localPool(); local != nullptr && !local->free.empty()) {
    std::shared_ptr<payload> s = std::move(local->free.back());
    local->free.pop_back();
    return s;
  }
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
  if (threadPool* local = localPool(); local != nullptr && local->free.size() < kThreadPooled) {
    local->free.push_back(std::move(s));
    return;
  }
  payloadPool& p = pool();
  std::lock_guard lock(p.mu);
  p.free.push_back(std::move(s));
}

void payloadRecycler(requestz::PayloadPtr p) {
  // The summary's class is final: its exact type is the test.
  if (p == nullptr) return;
  const requestz::Payload& value = *p;
  if (typeid(value) != typeid(payload)) return;
  std::shared_ptr<payload> s = std::static_pointer_cast<payload>(std::move(p));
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
