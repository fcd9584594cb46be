// The process-wide configuration of original-authority forwarding: the flag
// values, the forwarding mode's flag value, the built-in ignored-services
// list, the forwarder (ignored services and excluded-method expressions) and
// the cluster task identity. The forwarder and the identity are once-only
// values: computed at their first use, after flag parsing, and never again.
// The computing functions are callable on their own, for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "core/error.h"
#include "core/result.h"

namespace re2 {
class RE2;
}

namespace originalauthorityforwarding {

// The forwarding mode flag value: a signed integer with five names.
class forwardingMode final : public flag::Value {
 public:
  static constexpr int32_t DISABLED = 0;       // forwarding off
  static constexpr int32_t DARKLAUNCH = 1;     // every check and the extraction run, nothing is attached
  static constexpr int32_t ENABLED_KELDO = 2;  // a system-operation record, without the request context
  static constexpr int32_t ENABLED = 3;        // the record of the validated security context is attached
  static constexpr int32_t ENABLED_V2 = 4;     // as ENABLED, and a record even when the context has none

  explicit forwardingMode(int32_t value = DISABLED) : value_(value) {}

  // The current value, as an int32_t.
  std::any Get() const override { return value_; }
  // The text upper-cased must be one of the five names; anything else is
  // refused with "invalid forwardingMode value: %q" and changes nothing.
  core::Error Set(std::string_view text) override;
  // The name, or "UNRECOGNIZED_MODE:%d" for any other number.
  std::string String() const override;

  int32_t value() const { return value_; }

 private:
  int32_t value_;
};

// The flag values (read on every call).
bool populateOriginalAuthoritySecurityContextState();
int32_t forwardOriginalAuthorityMode();
const std::vector<std::string>& forwardingExcludedMethods();
bool forwardOriginalAuthorityKeldoSkipNilEncryptedExt();

// The built-in ignored services: the readable list, in its order, and the
// serialized security.context.IgnoredServices record made from it at build
// time.
const std::vector<std::string_view>& ignoredServiceNames();
std::string_view ignoredServicesSerialized();

// The error underneath every failure to parse an ignored-services record.
const core::Error& errIgnoredServicesParse();
// The set of names of a serialized IgnoredServices record; a record that does
// not parse gives "failed to parse Auto-Forwarding Ignored Services: %w"
// wrapping errIgnoredServicesParse.
core::Result<std::set<std::string>> unmarshalIgnoredServices(std::string_view serialized);

// The regular expression of one excluded-method entry: each "." escaped, then
// each "*" made ".*". Not anchored: it is searched for anywhere in the full
// method name.
std::string excludedMethodExpression(std::string_view entry);

// Services never forwarded for, and the expressions of the excluded methods
// in the order of their entries. Never changed once made.
struct Forwarder {
  Forwarder();
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::set<std::string> ignoredServices;
  std::vector<std::unique_ptr<const re2::RE2>> excludedMethodREs;
};

// The forwarder of a serialized ignored-services record and the excluded-method
// entries; an entry whose expression does not compile fails it.
core::Result<std::shared_ptr<const Forwarder>> newForwarder(std::string_view ignoredServices,
                                                            const std::vector<std::string>& excludedMethods);
// newForwarder, or none after writing the failure as an ERROR record.
std::shared_ptr<const Forwarder> forwarderOrNone(std::string_view ignoredServices,
                                                 const std::vector<std::string>& excludedMethods);

// The cluster task identity as forwarding sees it.
struct pellarletInfo {
  std::string user;
  std::string job;
  bool isPellarlet = false;
};
// The identity from PELLAR_TASK_HANDLE as it is now: set and not empty makes
// a cluster task, with the user and job the task handle names.
pellarletInfo computePellarletInfo();

// A value computed once, at its first Get: concurrent first callers wait for
// the one computation, and every caller receives the same value.
template <typename T>
class onceValue {
 public:
  explicit onceValue(std::function<T()> compute) : compute_(std::move(compute)) {}
  onceValue(const onceValue&) = delete;
  onceValue& operator=(const onceValue&) = delete;

  const T& Get() {
    std::call_once(once_, [this] { value_.emplace(compute_()); });
    return *value_;
  }

 private:
  std::function<T()> compute_;
  std::once_flag once_;
  std::optional<T> value_;
};

// The process's once-only values: the forwarder of the built-in list and the
// excluded-methods flag (null when it could not be made), and the cluster
// task identity.
const Forwarder* forwarder();
const pellarletInfo& getCachedPellarletInfo();

}  // namespace originalauthorityforwarding
