// The refreshing cache: builds a queryable structure from a loader and an
// indexer, and rebuilds it at every tick of the process's slow clock, swapping
// in a rebuilt structure atomically. Queries never wait for a rebuild.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/shared_value.h"
#include "production/parvelo/parvelo.h"
#include "production/parvelo/slowclock.h"

namespace fastcache {

template <typename K, typename V>
class Cache {
 public:
  using Queryable = parvelo::Queryable<K, V>;

  struct Created {
    std::shared_ptr<Cache> cache;
    core::Error err;
  };

  // Makes the cache, subscribes it to the default slow clock and loads once.
  // The cache comes back even when that load failed, with the error "failed
  // to do initial cache load"; it tries again at every tick.
  static Created New(const core::Context& ctx, std::shared_ptr<parvelo::Loader<K, V>> loader,
                     std::shared_ptr<parvelo::Indexer<K, V>> indexer) {
    if (!loader) return {nullptr, core::New("New(): Argument `loader` must be non-nil")};
    if (!indexer) return {nullptr, core::New("New(): Argument `indexer` must be non-nil")};
    auto cache = std::shared_ptr<Cache>(new Cache(std::move(loader), std::move(indexer)));
    // The clock holds the cache weakly: a cache its owner dropped is not reloaded.
    cache->subscription_ = slowclock::Default().Subscribe([weak = std::weak_ptr<Cache>(cache), ctx](core::Time) {
      if (std::shared_ptr<Cache> c = weak.lock()) c->Reload(ctx);
    });
    cache->Reload(ctx);
    if (!cache->Cached()) return {cache, core::New("failed to do initial cache load")};
    return {cache, core::Error()};
  }

  core::Result<std::vector<parvelo::Pair<K, V>>> Query(const core::Context& ctx, const K& key) const {
    const std::shared_ptr<const Queryable> q = Cached();
    if (!q) return core::New("no cached queryable");
    return q->Query(ctx, key);
  }

  // The current structure, or none before the first successful load.
  std::shared_ptr<const Queryable> Cached() const { return queryable_.load(); }

  // The loader's Close; the reload subscription stays.
  core::Error Close() { return loader_->Close(); }

  const slowclock::Subscription& subscription() const { return subscription_; }

 private:
  Cache(std::shared_ptr<parvelo::Loader<K, V>> loader, std::shared_ptr<parvelo::Indexer<K, V>> indexer)
      : loader_(std::move(loader)), indexer_(std::move(indexer)) {}

  // A failed load or index, or an empty file, keeps the current structure.
  void Reload(const core::Context& ctx) {
    core::Result<parvelo::Indexable<K, V>> content = loader_->Load(ctx);
    if (!content.ok() || content->empty()) return;
    core::Result<std::shared_ptr<const Queryable>> q = indexer_->Index(ctx, *content);
    if (!q.ok() || !*q) return;
    queryable_.store(*q);
  }

  std::shared_ptr<parvelo::Loader<K, V>> loader_;
  std::shared_ptr<parvelo::Indexer<K, V>> indexer_;
  core::SharedValue<const Queryable> queryable_;
  slowclock::Subscription subscription_;
};

}  // namespace fastcache
