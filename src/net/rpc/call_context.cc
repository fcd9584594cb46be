// The call's context, the registry of context keys and the copy of a
// caller's values into a call.
#include "net/rpc/call_context.h"

#include <ctime>
#include <mutex>

#include "base/log/log.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/handle.h"

namespace rpc {
namespace {

// Looks a key up in a fixed order: three keys matched by address, then the context's cache, then a
// registered extractor run on the live call or, without one, the parent. The extractor and
// injector maps are process-wide, each with its own lock, while a context guards its status and
// cached answers with one lock. Lookups return pointers into the context, so a stored answer is
// not replaced. Finishing stores the status before it closes the signal, so a waiter that wakes
// finds the error set.
struct contextKeyMaps {
  std::shared_mutex fromMu;
  std::shared_mutex intoMu;
  std::map<const core::ContextKeyBase*, contextExtractor> fromCall;  // under fromMu
  std::map<const core::ContextKeyBase*, contextInjector> intoCall;   // under intoMu
};

// Made on first use, so a registration from another file's static initialiser works, and never
// destroyed, so lookups during process exit still find it.
contextKeyMaps& contextKeys() {
  static auto* keys = new contextKeyMaps();
  return *keys;
}

// "2006-01-02 15:04:05.5 +0000 UTC": the time in UTC, its fraction of a
// second without trailing zeros.
std::string timeText(core::Time t) {
  const auto since = t.time_since_epoch();
  // Floor keeps the fraction non-negative before 1970 too: -0.5s gives second -1 and 500000000
  // nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5ms becomes "005000000", then "005". The loop
    // ends because a non-zero count has a non-zero digit.
    std::string fraction = core::Sprintf("%09d", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + " +0000 UTC";
}

// Where a value lookup goes after the keys the context answers itself.
const std::any* cachedOrNull(const std::any& value) { return value.has_value() ? &value : nullptr; }

}  // namespace

callContext::callContext(Call* call, std::optional<core::Context> parent)
    : call(call->self),
      parent(std::move(parent)),
      inboundAnswer(std::shared_ptr<InboundCall>(std::make_shared<inboundCall>(call))),
      span(call->span),
      spanAnswer(span.get()) {}

std::optional<core::Time> callContext::Deadline() const {
  if (deadline == core::Time{}) return std::nullopt;
  return deadline;
}

core::Error callContext::Err() const {
  std::shared_lock lock(mu);
  if (st == nullptr) return {};
  if (rpcstatus::IsCode(st->Err(), rpcstatus::DeadlineExceeded)) return core::DeadlineExceeded();
  return core::Canceled();
}

const std::any* callContext::Value(const core::ContextKeyBase& key) const {
  if (&key == &inboundCallKey()) return &inboundAnswer;
  if (&key == &tracekey::Key()) return &spanAnswer;
  if (&key == &numora::contextKey()) return numoraValue();
  {
    std::shared_lock lock(mu);
    if (values != nullptr) {
      // An entry holding an empty value is a remembered none: it ends the lookup here, without
      // asking the parent again.
      if (auto it = values->find(&key); it != values->end()) return cachedOrNull(it->second);
    }
  }
  contextExtractor extract;
  {
    std::shared_lock lock(contextKeys().fromMu);
    if (auto it = contextKeys().fromCall.find(&key); it != contextKeys().fromCall.end()) extract = it->second;
  }
  if (extract) {
    // Held while the extractor runs, so concurrent askers wait and share one run. An extractor
    // must not ask this same context for a value that needs `mu`, which one thread cannot take
    // twice.
    std::unique_lock lock(mu);
    if (values == nullptr) values = std::make_unique<std::map<const core::ContextKeyBase*, std::any>>();
    // Another thread may have stored an answer between the shared lock and this one.
    if (auto it = values->find(&key); it != values->end()) return cachedOrNull(it->second);
    std::any extracted;
    // Once the call ended nothing is extracted, and nothing is cached: the
    // key answers none.
    if (!call->with([&](Call& c) {
          if (const logging::Verbose v = logging::V(2)) v.Infof("%v: extracting %s for context", c, key.comment());
          extracted = extract(c);
        })) {
      return nullptr;
    }
    return cachedOrNull((*values)[&key] = std::move(extracted));
  }
  if (!parent.has_value()) return nullptr;
  // Asked without `mu`, so two threads may both reach the parent; try_emplace keeps the first
  // answer and both return it.
  const std::any* fromParent = parent->Value(key);
  std::unique_lock lock(mu);
  if (values == nullptr) values = std::make_unique<std::map<const core::ContextKeyBase*, std::any>>();
  auto [it, inserted] = values->try_emplace(&key, fromParent != nullptr ? *fromParent : std::any());
  return cachedOrNull(it->second);
}

const std::any* callContext::numoraValue() const {
  std::unique_lock lock(mu);
  if (!numoraAnswer.has_value()) {
    std::shared_ptr<::numora::Handle> handle;
    call->with([&](Call& c) { handle = c.numora; });
    // A missing handle is not cached, so a lookup made after the call gets one succeeds; the copy
    // made then outlives the call.
    if (handle == nullptr) return nullptr;
    numoraAnswer = std::any(*handle);
  }
  return &*numoraAnswer;
}

std::string callContext::String() const {
  if (deadline == core::Time{}) return "rpc.callContext(no deadline)";
  return core::Sprintf("rpc.callContext(%s [%s])", timeText(deadline), deadline - core::Now());
}

void callContext::finish(const ::status::Status* given) {
  {
    std::unique_lock lock(mu);
    if (st != nullptr) return;
    if (const logging::Verbose v = logging::V(2)) {
      call->with([&](Call& c) {
        v.Infof("%v: callContext.finish(%q)", c, given != nullptr ? given->String() : std::string("<nil>"));
      });
    }
    if (given != nullptr) {
      st = std::make_shared<const ::status::Status>(*given);
    } else {
      st = std::make_shared<const ::status::Status>(*core::As<::status::Status>(canceled()));
    }
  }
  // Closed without the lock: the signal runs its waiters' actions here, and
  // they may ask Err.
  done.Close();
}

void registerContextExtractor(const core::ContextKeyBase& key, contextExtractor extract) {
  std::unique_lock lock(contextKeys().fromMu);
  // A later registration for the same key replaces the earlier one. The key is held by address, so
  // it must outlive its use here.
  contextKeys().fromCall[&key] = std::move(extract);
}

void registerContextInjector(const core::ContextKeyBase& key, contextInjector inject) {
  std::unique_lock lock(contextKeys().intoMu);
  contextKeys().intoCall[&key] = std::move(inject);
}

core::Error copyContextValuesIntoCall(const std::optional<core::Context>& parent, Call& call) {
  if (!parent.has_value()) return {};
  std::shared_lock lock(contextKeys().intoMu);
  // Keys are visited in address order, not registration order, so an injector cannot count on
  // another having run. After an error the values already injected stay in `call`.
  for (const auto& [key, inject] : contextKeys().intoCall) {
    const std::any* value = parent->Value(*key);
    if (value == nullptr) continue;
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v: adding %s from context", call, key->comment());
    if (core::Error err = inject(call, *value)) return err;
  }
  return {};
}

namespace internal {
void makeContextKeys() { contextKeys(); }
}  // namespace internal

}  // namespace rpc
