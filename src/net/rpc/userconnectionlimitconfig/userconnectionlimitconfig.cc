// The per-user limit flag, the start-up hook and the published limits.
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/flag/number_parse.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/format.h"
#include "core/shared_value.h"

namespace userconnectionlimitconfig {
namespace {

// Turns the limit flag's text into a map, merges it with the overrides and publishes the result
// for readers. InitUserConnectionLimitConfig registers the flag and the hook; parsing the command
// line fills flagLimits through Set, and applyFlag then runs computeLimits over it, logs the
// warnings and stores a new map. Snapshot copies whatever map is published without taking the
// mutex, while DefaultLimit takes it because the default is a plain integer that applyFlag
// rewrites.
constexpr std::string_view kAllUsers = "-";

// The process-wide configuration. `mu` serialises the start-up hook; readers
// load `userLimits` without it, and a published map is never changed.
struct limitConfig {
  std::mutex mu;
  int32_t defaultLimit = -1;
  limitMap flagLimits;
  Limits overrideLimits;  // nothing in this program fills it
  core::SharedValue<const Limits> userLimits{std::make_shared<const Limits>()};
};

limitConfig& config() {
  // Allocated on first use and never deleted, so the flag's registration and late readers can
  // refer to it until the process ends.
  static auto* c = new limitConfig;
  return *c;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  // A separator at the end yields a last empty part, and an empty text yields one empty part. Set
  // relies on this to refuse "alice:5,", which splits into "alice:5" and "".
  for (size_t start = 0;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

constexpr char kUsage[] =
    "GO AWAY connection limit per user configuration. This should be formatted as a comma-separated list of "
    "colon-separated pairs of username and counts. The user \"-\" matches anything and applies to all users not "
    "otherwise specified. A limit that is less than zero should be interpreted as no limit. See "
    "docs/ARCHITECTURE.md, \"Connection limits per user\".";

}  // namespace

core::Error limitMap::Set(std::string_view text) {
  if (text.empty()) {
    limits_.clear();
    return {};
  }
  // Built aside, so an error return at a later pair leaves limits_ as it was.
  Limits parsed;
  for (std::string_view pair : split(text, ',')) {
    const std::vector<std::string_view> parts = split(pair, ':');
    if (parts.size() != 2) return core::Errorf("invalid format for %q, expected \"user:limit\"", pair);
    const std::string user(parts[0]);
    if (user.empty()) return core::Errorf("empty user for %q, expected \"user:limit\"", pair);
    if (parsed.contains(user)) return core::Errorf("duplicate user %q", user);
    // The 32 confines the value to the int32_t range, which keeps the narrowing cast below
    // lossless: 2147483647 passes and 2147483648 is refused.
    const flag::Parsed<int64_t> limit = flag::ParseDecimalInt(parts[1], 32);
    if (limit.error) return core::Errorf("invalid limit %q: %w", parts[1], limit.error);
    parsed[user] = static_cast<int32_t>(limit.value);
  }
  limits_ = std::move(parsed);
  return {};
}

std::string limitMap::String() const {
  // std::map keeps its keys in byte order, the order of the texts "%s:%d"
  // except where one user name is a prefix of another: sort the texts.
  std::vector<std::string> entries;
  // With users "a" and "a-b" the map yields "a" first, yet "a-b:1" sorts before "a:2" because '-'
  // comes before ':'.
  for (const auto& [user, limit] : limits_) entries.push_back(core::Sprintf("%s:%d", user, limit));
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

Effective computeLimits(const Limits& flagLimits, const Limits& overrideLimits, int32_t defaultLimit) {
  Effective out;
  out.defaultLimit = defaultLimit;
  // Settled before the overrides are looked at, since a user without an entry is compared with
  // this default. The "-" entry also stays in userLimits.
  if (auto all = flagLimits.find(std::string(kAllUsers)); all != flagLimits.end()) out.defaultLimit = all->second;
  out.userLimits = flagLimits;
  for (const auto& [user, limit] : overrideLimits) {
    if (user == kAllUsers) {
      out.warnings.push_back(core::Sprintf("Override for %q is not allowed.", user));
      continue;
    }
    if (limit < 0) {
      out.warnings.push_back(core::Sprintf("Override for limit(%d) < 0 is not allowed.", limit));
      continue;
    }
    const auto own = flagLimits.find(user);
    const int32_t current = own != flagLimits.end() ? own->second : out.defaultLimit;
    // A negative current limit means unlimited, so a non-negative override does lower it. Against
    // alice:5, an override of 3 is taken while 5 and 7 are ignored; with only "-:3" set, bob:4 is
    // ignored too.
    if (current >= 0 && current <= limit) {
      out.warnings.push_back(core::Sprintf(
          "Ignored override limit(%s:%d): the override limits can only lower the limit.", user, limit));
      continue;
    }
    out.userLimits[user] = limit;
  }
  return out;
}

void applyFlag() {
  limitConfig& c = config();
  std::lock_guard lock(c.mu);
  Effective effective = computeLimits(c.flagLimits.limits(), c.overrideLimits, c.defaultLimit);
  for (const std::string& warning : effective.warnings) logging::Warning(warning);
  c.defaultLimit = effective.defaultLimit;
  // Stores a new map instead of editing the old one, which a reader may be copying without the
  // mutex.
  c.userLimits.store(std::make_shared<const Limits>(std::move(effective.userLimits)));
}

Limits Snapshot() { return *config().userLimits.load(); }

int32_t DefaultLimit() {
  limitConfig& c = config();
  std::lock_guard lock(c.mu);
  return c.defaultLimit;
}

void InitUserConnectionLimitConfig() {
  PRENDIX_COMPONENT_INIT("net/rpc/userconnectionlimitconfig") {
    flag::InitFlag();
    logging::InitLog();
    velmor::InitVelmor();
    limitConfig& c = config();
    // The flag must be registered before velmor::Init parses the command line, and applyFlag has
    // to run after that parse because it reads the map the flag fills.
    flag::Var(c.flagLimits, "rpc_connection_limit_per_user", kUsage);
    velmor::RegisterInit(applyFlag);
  };
}

}  // namespace userconnectionlimitconfig
