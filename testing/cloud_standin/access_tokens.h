// Access tokens the stand-in's token endpoint hands out, each for one caller
// (an IAM member such as "serviceAccount:x@p.domain") and valid for an hour.
// Tokens live only in memory and are never logged.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"

namespace standin {

inline constexpr int kAccessTokenSeconds = 3600;

class AccessTokens {
 public:
  std::string Issue(const std::string& member, core::Time now);
  // The member the token was issued to, while it is valid.
  std::optional<std::string> Lookup(const std::string& token, core::Time now);

 private:
  struct Issued {
    std::string member;
    core::Time expiry;
  };
  std::mutex mu_;
  std::map<std::string, Issued> tokens_;
};

// The bearer token of an "Authorization: Bearer <token>" value; empty otherwise.
std::string BearerToken(const std::string& authorization);

}  // namespace standin
