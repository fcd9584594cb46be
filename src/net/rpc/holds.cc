// The hold count and its teardown wait.
#include "net/rpc/holds.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/log/log.h"
#include "core/signal.h"

namespace rpc {
namespace {

#ifndef NDEBUG
// A debug build's bound on a teardown's wait: a holder runs a short action
// (a cancellation, a push, an accessor), so a wait this long means a holder
// that never releases, reported by name instead of freeing under it.
constexpr std::chrono::seconds kTeardownLimit{60};
#endif

// A release the count cannot match: freeing the object now could free it
// under a holder, so the process stops and names the release.
[[noreturn]] void neverTaken(const char* holder) {
  logging::Fatal(std::string("rpc: release of a reference never taken: ") + holder);
}

}  // namespace

bool holdCount::enter(const char* holder) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  ++held_;
#ifndef NDEBUG
  holders_.push_back(holder);
#else
  (void)holder;
#endif
  return true;
}

void holdCount::release(const char* holder) {
  // Notified under the lock: the waiter returns, and may free this count,
  // only once it holds the lock, after this release let it go.
  std::lock_guard lock(mu_);
  if (held_ <= 0) neverTaken(holder);
#ifndef NDEBUG
  // By text: the same name written in two files need not be one pointer.
  auto it = std::find_if(holders_.begin(), holders_.end(),
                         [holder](const char* h) { return std::string_view(h) == holder; });
  if (it == holders_.end()) neverTaken(holder);
  holders_.erase(it);
#endif
  if (--held_ == 0) released_.notify_all();
}

void holdCount::awaitReleased(std::string_view owner) {
  std::unique_lock lock(mu_);
  if (held_ == 0) return;
  // Tests park here to see the teardown wait (core::WaiterBlocked).
  core::SignalWaitsProbe()();
#ifndef NDEBUG
  if (!released_.wait_for(lock, kTeardownLimit, [this] { return held_ == 0; })) {
    std::string names;
    for (const char* h : holders_) names += std::string(names.empty() ? "" : ", ") + h;
    logging::Fatal(std::string("rpc: teardown of ") + std::string(owner) + " still waits for: " + names);
  }
#else
  (void)owner;
  released_.wait(lock, [this] { return held_ == 0; });
#endif
}

void holdCount::end(std::string_view owner) {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  awaitReleased(owner);
}

core::Replaceable<void(std::string_view point)>& holdPoint() {
  static auto* op = new core::Replaceable<void(std::string_view)>([](std::string_view) {});
  return *op;
}

}  // namespace rpc
