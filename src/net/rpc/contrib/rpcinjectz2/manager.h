// The process's fault-injection rules: conversion of a schema rule into its
// in-memory form, validation with compiled expressions and an action picker,
// and the two ordered lists (client side, server side) that rules are
// inserted into. Nothing here applies a rule to a call.
//
// The schema's generated types own the namespace rpcinjectz2 (Rule, Action,
// RuleType ...), so the in-memory forms live in rpcinjectz2::manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"

namespace re2 {
class RE2;
}
namespace rpcinjectz2 {
class Rule;
class RequestFieldMatcher;
}  // namespace rpcinjectz2

namespace rpcinjectz2::manager {

// The side of a rule: the numbers of CLIENT_SIDE and SERVER_SIDE.
using RuleType = int32_t;
inline constexpr RuleType kClientSide = 0;
inline constexpr RuleType kServerSide = 1;

// Where a batch goes: in front of the stored rules or behind them.
using addWhere = int32_t;
inline constexpr addWhere kFront = 0;
inline constexpr addWhere kBack = 1;

enum class ruleMakeUp { stateful = 0, stateless = 1, mixed = 2, empty = 3 };

struct Action {
  int32_t Type = 0;  // the schema's ActionType
  int32_t Weight = 0;
  int64_t Matches = 0;
  core::Duration Delay{0};
  core::Duration MinDelay{0};
  core::Error FakeErrorResponse;  // a status in error form, or nil
};

struct ActionMatchInfo {
  Action action;
  std::string Method;
  std::string Service;
  friend bool operator==(const ActionMatchInfo& a, const ActionMatchInfo& b);
};
// Field by field, the fake error by its text (for use as a map key).
bool operator<(const ActionMatchInfo& a, const ActionMatchInfo& b);

// Chooses the index of the action a matching call gets.
class picker {
 public:
  virtual ~picker() = default;
  virtual int Pick() = 0;
};

// Always 0, also for a rule without actions (where 0 names no action).
class singlePicker final : public picker {
 public:
  int Pick() override { return 0; }
};

// 0, 1, ..., limit-1, 0, ...
class roundRobinPicker final : public picker {
 public:
  explicit roundRobinPicker(int limit) : limit_(limit) {}
  int Pick() override;

 private:
  std::atomic<int64_t> last_{-1};
  int limit_;
};

// Index i with probability weight_i / total, drawn from core::RandomOp().
class weightedPicker final : public picker {
 public:
  explicit weightedPicker(const std::vector<int32_t>& weights);
  int Pick() override;

 private:
  std::vector<int64_t> thresholds_;  // running sums of the weights
  int64_t total_ = 0;
};

// A lock that every copy gets fresh and unlocked.
struct FreshLock {
  FreshLock() = default;
  FreshLock(const FreshLock&) {}
  FreshLock& operator=(const FreshLock&) { return *this; }
  mutable std::shared_mutex mu;
};

struct Rule {
  FreshLock mu;
  bool Enabled = false;
  RuleType Type = kClientSide;
  int64_t ID = 0;
  std::string Description;
  std::string RPCTargetRegexp;
  std::string RPCServiceRegexp;
  std::string RPCMethodRegexp;
  std::string RemoteUserRegexp;
  std::string PeerCellRegexp;
  bool VWFIMaskSet = false;
  std::vector<uint64_t> RPCGlobalIds;
  // The five expressions above, anchored to match a whole text.
  std::shared_ptr<const re2::RE2> targetRE, serviceRE, methodRE, remoteUserRE, peerCellRE;
  int64_t Matches = 0;
  int64_t MaxMatches = 0;
  std::string QOS;
  bool Stateful = false;
  core::Time StartTime{};
  core::Time EndTime{};
  std::vector<Action> Actions;
  std::shared_ptr<picker> pickAction;
  std::vector<std::shared_ptr<const rpcinjectz2::RequestFieldMatcher>> requestFieldMatch;
  std::string PeerRealmACL;
};

// The in-memory rule of a schema rule; plain errors. Actions are converted
// first, the side last.
core::Result<Rule> ToStruct(const rpcinjectz2::Rule* rule);

// A validated copy with its expressions compiled and its picker; every error
// is INVALID_ARGUMENT. `r` is not changed.
core::Result<Rule> copyAndValidate(const Rule& r);

// Validates and stores a batch at `where`; the IDs in batch order.
core::Result<std::vector<int64_t>> addRules(const std::vector<Rule>& rules, addWhere where);
// One rule in front; its ID.
core::Result<int64_t> InsertRule(const Rule& r);
// The stored list of side `rt` now (0 or 1); later insertions leave it as it is.
std::vector<std::shared_ptr<const Rule>> deriveRulesList(RuleType rt);

// The switches: Enabled gates every insertion; EnableFakeResponses is kept
// for call-time code. Both start at a private false until bound to flags.
std::atomic<const bool*>& Enabled();
std::atomic<const bool*>& EnableFakeResponses();

// Looks up the "RPC" space; ends the process when it is not registered.
void setUpManager();

// Empties both lists and starts the IDs at 1 again, for tests.
void resetManagerForTest();

// Counters of one side, for tests and pages.
struct SideCounts {
  int64_t rulesCount = 0;
  int64_t ruleAddsCount = 0;
  int64_t ruleDelsCount = 0;
};
SideCounts Counts(RuleType rt);

// Brings up the flags, the process log, the status spaces and this
// component's schema; then declares the start-up flags, runs setUpManager,
// reads ENABLE_RPCINJECTZ and registers the start-up hook (startup.h).
void InitRpcinjectz2();
// Keeps rpcinjectz2.proto linked (generated; InitRpcinjectz2 runs it).
void InitRpcinjectz2Schema();

}  // namespace rpcinjectz2::manager
