// The preserver registry and the making of detached contexts.
#include "base/hooks/detach.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/hooks/process_exit.h"

namespace detach {
namespace {

// Builds a background context that carries over chosen values of a parent, using preservers
// registered per key address. The first detach closes the registry for good, so every detach works
// with the same set of preservers.
struct Registry {
  std::mutex mu;
  std::map<const core::ContextKeyBase*, PreserveFunc> preservers;
  bool detached = false;  // a detached context has been made
};

Registry& Preservers() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

void RegisterPreserveFunc(const core::ContextKeyBase& key, PreserveFunc fn) {
  std::unique_lock lock(Preservers().mu);
  if (Preservers().detached) {
    // Panic runs the installed exit function, so the lock is given up first; the mutex is not
    // recursive.
    lock.unlock();
    hooks::Panic("detach.RegisterPreserveFunc called after detach.FromContext");
  }
  Preservers().preservers[&key] = std::move(fn);
}

std::pair<core::Context, std::function<void()>> FromContext(const core::Context& parent) {
  std::map<const core::ContextKeyBase*, PreserveFunc> preservers;
  {
    std::lock_guard lock(Preservers().mu);
    Preservers().detached = true;
    // Copied so that the preservers below run without the lock held.
    preservers = Preservers().preservers;
  }
  core::Context ctx = core::Context::Background();
  std::vector<std::function<void()>> cleanups;
  for (const auto& [key, preserve] : preservers) {
    const std::any* value = parent.Value(*key);
    if (value == nullptr) continue;
    auto [kept, cleanup] = preserve(*value);
    ctx = core::WithValue(ctx, *key, std::move(kept));
    if (cleanup) cleanups.push_back(std::move(cleanup));
  }
  // The closure owns the clean-ups and runs all of them on each call.
  return {ctx, [cleanups = std::move(cleanups)] {
            for (const auto& cleanup : cleanups) cleanup();
          }};
}

}  // namespace detach
