// Per-user connection limits of the RPC server: the flag
// rpc_connection_limit_per_user, the start-up hook that derives the default
// limit and publishes the effective limits, and a lock-free snapshot of them
// for the server channel page. A limit below 0 means no limit; the user "-"
// stands for every user without an entry of its own.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"

namespace userconnectionlimitconfig {

using Limits = std::map<std::string, int32_t>;

// The flag's value: user name to limit.
class limitMap final : public flag::Value {
 public:
  // The map (a Limits in the std::any).
  std::any Get() const override { return limits_; }
  // "user:limit" pairs separated by ","; "" clears. On a refusal the map
  // keeps its earlier value.
  core::Error Set(std::string_view text) override;
  // Every entry as "%s:%d", sorted as text, joined with ",".
  std::string String() const override;

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
};

// What the start-up hook derives from the flag's limits and the overrides.
struct Effective {
  int32_t defaultLimit = -1;
  Limits userLimits;
  std::vector<std::string> warnings;  // the WARNING texts, in order
};
// The hook's rules: the "-" entry gives the default limit; an override may
// only lower a user's limit (or set one where there is none).
Effective computeLimits(const Limits& flagLimits, const Limits& overrideLimits, int32_t defaultLimit);

// A copy of the published effective limits; empty before the start-up hook.
Limits Snapshot();
// The default limit the start-up hook derived (-1 before it).
int32_t DefaultLimit();

// The start-up hook's work on the process-wide configuration.
void applyFlag();

// Brings up the component: the configuration, the flag and the start-up hook.
void InitUserConnectionLimitConfig();

}  // namespace userconnectionlimitconfig
