// The duplicate-suppression cache: entries in flight and kept, the age list
// and its eviction, the start and finish of a request.
#include "net/rpc/dup_cache.h"

#include <array>
#include <utility>

#include "core/context_done.h"
#include "net/rpc/conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/peer.h"

namespace rpc {

dupCaller callerOf(conn& c) {
  if (c.AuthInfo != nullptr) {
    const rpctypes::Peer peer = c.RemotePeer();
    if (!peer.User.empty() || !peer.Path.empty()) {
      return {.authenticated = true, .user = peer.User, .path = peer.Path};
    }
  }
  return {.ip = c.Addr()};
}

bool reusable(const core::Error& st) {
  if (!st) return true;
  return rpcstatus::IsApplicationError(st).is_application;
}

std::variant<dupCache::handle, dupCache::answer, core::Error> dupCache::startRequest(const core::Context& ctx,
                                                                                    const dupKey& key) {
  for (;;) {
    std::shared_ptr<dupEntry> e;
    std::optional<core::Signal> wait;
    {
      std::lock_guard lock(mu_);
      auto it = byId_.find(key);
      if (it == byId_.end()) {
        auto fresh = std::make_shared<dupEntry>();
        fresh->key = key;
        fresh->id = key.id;
        byId_.emplace(key, fresh);
        return handle{std::move(fresh)};
      }
      e = it->second;
      wait = e->wait;
    }
    if (wait.has_value()) {
      const std::array<core::Signal, 2> signals{*wait, core::DoneSignal(ctx)};
      if (core::WaitFirst(signals) == 1) return ctx.Err();
    }
    std::lock_guard lock(mu_);
    if (e->canReuse) return answer{e->Error, e->Pay};
    // Dropped: this duplicate becomes a request of its own, unless another
    // one got there first.
  }
}

void dupCache::removeLocked(const dupEntry& e) {
  auto it = byId_.find(e.key);
  if (it != byId_.end() && it->second.get() == &e) byId_.erase(it);
}

void dupCache::finishRequest(dupEntry& e, const core::Error& st, std::string pay) {
  std::lock_guard lock(mu_);
  // Filing an entry twice would put it on the age list twice.
  if (e.Done) return;
  if (!reusable(st)) {
    removeLocked(e);
    if (e.wait.has_value()) e.wait->Close();
    return;
  }
  e.Done = true;
  e.canReuse = true;
  e.Error = st;
  e.Pay = std::move(pay);
  if (e.wait.has_value()) e.wait->Close();
  e.wait.reset();
  e.size = static_cast<int64_t>(e.Pay.size()) + minEntrySize;

  // The entry is in byId while in flight; append the map's own reference.
  std::shared_ptr<dupEntry> self;
  if (auto it = byId_.find(e.key); it != byId_.end() && it->second.get() == &e) self = it->second;
  if (self == nullptr) return;
  if (newest_ != nullptr) {
    newest_->newer = self;
  } else {
    oldest_ = self;
  }
  newest_ = self;
  size_ += e.size;

  while (size_ > maxSize_ && oldest_ != nullptr) {
    std::shared_ptr<dupEntry> out = std::exchange(oldest_, oldest_->newer);
    out->newer.reset();
    if (oldest_ == nullptr) newest_.reset();
    size_ -= out->size;
    removeLocked(*out);
  }
}

int64_t dupCache::size() {
  std::lock_guard lock(mu_);
  return size_;
}

bool dupCache::contains(const dupKey& key) {
  std::lock_guard lock(mu_);
  return byId_.contains(key);
}

dupCache& dup() {
  static auto* cache = new dupCache();
  return *cache;
}

void dupFinishRequest(dupEntry& e, const core::Error& st, std::string pay, dupCache& cache) {
  cache.finishRequest(e, st, std::move(pay));
}

}  // namespace rpc
