// OAuth 2.0 access tokens and their sources. A token is a secret: AccessToken
// has no text form, so it cannot reach a log line or an error message by
// formatting; only the request layer reads it, to build the Authorization header.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace cloud {

class AccessToken {
 public:
  AccessToken() = default;
  explicit AccessToken(std::string value) : value_(std::move(value)) {}
  // The secret itself, for the Authorization header and nothing else.
  std::string_view Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

struct Token {
  AccessToken access_token;
  core::Time expiry;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual core::Result<Token> Fetch(const core::Context& ctx) = 0;
};

// Answers the cached token until it is within `kRefreshMargin` of its expiry,
// then fetches a new one from the wrapped source. Safe for concurrent use.
class CachedTokenSource : public TokenSource {
 public:
  static constexpr std::chrono::seconds kRefreshMargin{60};

  explicit CachedTokenSource(std::unique_ptr<TokenSource> source) : source_(std::move(source)) {}
  core::Result<Token> Fetch(const core::Context& ctx) override;

 private:
  std::mutex mu_;
  std::unique_ptr<TokenSource> source_;
  std::optional<Token> cached_;
};

}  // namespace cloud
