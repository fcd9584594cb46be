/*
 * Keeps mutex-guarded maps from object address to creation stack, and hands out two process-wide
 * registries, each built on first use.
 */
#include "net/rpc/live_objects.h"

namespace rpc {

void liveObjects::Add(const void* obj) {
  // Captured before the lock is taken, so other threads do not wait on the mutex meanwhile.
  hooks::CapturedStack stack = hooks::CaptureStack();
  std::lock_guard lock(mu_);
  objects_.emplace(obj, std::move(stack));
}

void liveObjects::Remove(const void* obj) {
  std::lock_guard lock(mu_);
  objects_.erase(obj);
}

size_t liveObjects::Count() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

bool liveObjects::Contains(const void* obj) const {
  std::lock_guard lock(mu_);
  return objects_.contains(obj);
}

std::vector<std::pair<const void*, hooks::CapturedStack>> liveObjects::List() const {
  std::lock_guard lock(mu_);
  // Copies the entries under the lock, so the caller can walk them while objects come and go.
  return {objects_.begin(), objects_.end()};
}

liveObjects& clientConnProfile() {
  // Never deleted, so it stays usable during static destruction at exit.
  static auto* profile = new liveObjects("rpc.ClientConn");
  return *profile;
}

liveObjects& netAddrConnProfile() {
  static auto* profile = new liveObjects("rpc.netAddrConn");
  return *profile;
}

}  // namespace rpc
