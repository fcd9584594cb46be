// The flag-change policy of the debug pages: five flags of its own, the
// protected flags no caller may change, and the lock that serialises the
// pages' use of the process flag set.
#pragma once

#include <any>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/flag/flag.h"

namespace help {
struct Request;
struct Response;
}  // namespace help

namespace quorz {

// Who asks to change a flag.
enum ChangeSource : int {
  kQuorzPage = 0,
  kFlagzPage = 1,
  kServerStatusSetFlag = 2,
};

// Whether the flag `name` may be changed by `source`. Takes flagMu.
bool CanChangeFlag(std::string_view name, int source);

// The value of a flag holding a set of names: Set cuts at "," (pieces kept as
// they are), String joins with ",".
class stringSet final : public flag::Value {
 public:
  core::Error Set(std::string_view text) override;
  std::string String() const override;
  std::any Get() const override { return names_; }
  bool contains(std::string_view name) const { return names_.contains(std::string(name)); }
  bool empty() const { return names_.empty(); }

 private:
  std::set<std::string> names_;
};

// The pages' view of a flag set.
class fset {
 public:
  virtual ~fset() = default;
  virtual flag::Flag* Lookup(std::string_view name) = 0;
  virtual core::Error Set(std::string_view name, std::string_view value) = 0;
  virtual void Var(flag::Value& value, std::string_view name, std::string_view usage) = 0;
  virtual void VisitAll(const std::function<void(flag::Flag&)>& action) = 0;
};

// The adapter in use: commandLine, which forwards to flag::CommandLine().
fset& flagSet();

// Held by CanChangeFlag for its whole run and by the pages around each use of
// the flag set. Not recursive.
std::mutex& flagMu();

// The pages' uses of the flag set, each under flagMu: a flag's current value
// (nullopt when unknown), a change, and the listing "--name=value\n" of every
// flag in name order.
std::optional<std::string> flagValue(std::string_view name);
core::Error setFlag(std::string_view name, std::string_view value);
std::string flagListing();

// Answers a debug-page request with the error page (status 500).
void errorReply(help::Response& response, std::string_view message);

// The /flagz page.
void FlagzHandler(help::Response& response, const help::Request& request);

// Declares the policy flags, parses the error page and registers /flagz, then
// makes the exported-variables registry and registers /quorz.
void InitQuorz();

namespace internal {
// The policy flags and /flagz (the first half of InitQuorz). The error
// page's template is parsed with the first error answered; a parse failure
// stops the process.
void InitFlagPolicy();
}  // namespace internal

}  // namespace quorz
