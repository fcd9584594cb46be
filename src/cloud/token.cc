// The token cache.
#include "cloud/token.h"

namespace cloud {

// Renews the cached token with the lock held, so callers waiting meanwhile can reuse the result.
core::Result<Token> CachedTokenSource::Fetch(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cached_ && core::Now() + kRefreshMargin < cached_->expiry) return *cached_;
  core::Result<Token> fresh = source_->Fetch(ctx);
  if (!fresh.ok()) return fresh;
  // Reached only on success, so a failed fetch leaves the earlier token in place.
  cached_ = *fresh;
  return fresh;
}

}  // namespace cloud
