// The process-wide rule manager: two ordered lists of stored rules, IDs, the
// switches, and insertion of validated batches.
#include <mutex>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "net/rpc/contrib/rpcinjectz2/internal.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/startup.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/status.h"

namespace rpcinjectz2::manager {
namespace {

using RuleList = std::vector<std::shared_ptr<const Rule>>;

// All shared state of the manager, guarded by mu: readers take it shared, changes take it
// exclusively. The arrays are indexed by RuleType, one entry for each side, while nextID is common
// to both, so an ID is not reused across sides.
struct ruleManager {
  std::shared_mutex mu;
  int64_t nextID = 1;
  SideCounts counts[2];
  std::shared_ptr<const RuleList> rules[2];  // replaced, never changed, so a list handed out stays as it was
  std::map<ActionMatchInfo, int64_t> actionsMatchCount[2];
};

// Created on first use and not freed, so no destructor runs on it at exit.
ruleManager& rm() {
  static auto* manager = new ruleManager();
  return *manager;
}

// Null until setUpManager has run, so rpcSpace must not be called earlier.
const status::Space* foundRpcSpace = nullptr;

const bool kOff = false;

// Adds one rule to the running result. Empty takes the rule's kind, an equal kind stays, and any
// other pair gives mixed; mixed then stays mixed, as no single rule can equal it.
ruleMakeUp Combine(ruleMakeUp a, bool stateful) {
  const ruleMakeUp b = stateful ? ruleMakeUp::stateful : ruleMakeUp::stateless;
  if (a == ruleMakeUp::empty || a == b) return b;
  return ruleMakeUp::mixed;
}

ruleMakeUp ruleMakeUpFull(const std::vector<Rule>& rules) {
  ruleMakeUp makeup = ruleMakeUp::empty;
  for (const Rule& r : rules) makeup = Combine(makeup, r.Stateful);
  return makeup;
}

// Looking at the first rule is enough, because addRules refuses mixtures and so each stored list
// is of one kind. A new way to store rules must keep that true.
ruleMakeUp ruleMakeUpQuick(const RuleList& list) {
  if (list.empty()) return ruleMakeUp::empty;
  return list.front()->Stateful ? ruleMakeUp::stateful : ruleMakeUp::stateless;
}

bool canCombineWith(ruleMakeUp a, ruleMakeUp b) { return a == ruleMakeUp::empty || b == ruleMakeUp::empty || a == b; }

core::Error MixedError() {
  return status::Error(status::kInvalidArgument, "addRules: Stateful and Stateless RPCInjectz rules cannot be mixed");
}

// A side without rules has a null list and yields the shared empty one. The reference points into
// the current list, so the caller must hold mu for as long as it uses it.
const RuleList& ListOf(const ruleManager& manager, RuleType rt) {
  static const RuleList kEmpty;
  return manager.rules[rt] ? *manager.rules[rt] : kEmpty;
}

}  // namespace

const status::Space& rpcSpace() { return *foundRpcSpace; }

// Holds a private false until declareStartupFlags binds it to the flag, so the component counts as
// off before then.
std::atomic<const bool*>& Enabled() {
  static std::atomic<const bool*> slot{&kOff};
  return slot;
}

std::atomic<const bool*>& EnableFakeResponses() {
  static std::atomic<const bool*> slot{&kOff};
  return slot;
}

bool operator==(const ActionMatchInfo& a, const ActionMatchInfo& b) {
  return a.action.Type == b.action.Type && a.action.Weight == b.action.Weight &&
         a.action.Matches == b.action.Matches && a.action.Delay == b.action.Delay &&
         a.action.MinDelay == b.action.MinDelay && a.action.FakeErrorResponse == b.action.FakeErrorResponse &&
         a.Method == b.Method && a.Service == b.Service;
}

// Orders by the tuple's fields from left to right. Errors have no order of their own, so their
// message text stands in, with the empty string for no error.
bool operator<(const ActionMatchInfo& a, const ActionMatchInfo& b) {
  auto key = [](const ActionMatchInfo& m) {
    return std::make_tuple(m.action.Type, m.action.Weight, m.action.Matches, m.action.Delay, m.action.MinDelay,
                           m.action.FakeErrorResponse ? m.action.FakeErrorResponse.Message() : std::string(),
                           m.Method, m.Service);
  };
  return key(a) < key(b);
}

// The vector is copied under the lock but the rules are shared. A caller can go on using its copy
// after the lock is released and the stored list has been replaced.
std::vector<std::shared_ptr<const Rule>> deriveRulesList(RuleType rt) {
  ruleManager& manager = rm();
  std::shared_lock lock(manager.mu);
  return ListOf(manager, rt);
}

// Stores all the rules or none: the lists change only after each rule has passed validation. IDs
// are not given back, though. If the first rule gets ID 1 and the second is refused, the next
// batch starts at 2.
core::Result<std::vector<int64_t>> addRules(const std::vector<Rule>& rules, addWhere where) {
  // Two reads: the slot gives the address of a bool, and the bool gives the current state.
  if (!*Enabled().load()) return status::Error(status::kPermissionDenied, "RPCInjectz2 subsystem is disabled");
  if (where != kFront && where != kBack) {
    return status::Errorf(status::kInvalidArgument, "addWhere: invalid location: %v", where);
  }
  // Needs only the arguments, so a mixed batch is turned away before the lock is taken.
  const ruleMakeUp batch = ruleMakeUpFull(rules);
  if (batch == ruleMakeUp::mixed) return MixedError();

  // Held from the check of the stored lists to the insertion, so a batch sees
  // the lists as the batch before it left them.
  ruleManager& manager = rm();
  std::unique_lock lock(manager.mu);
  // Both sides are checked whatever the batch contains, so a stored stateful client rule also
  // blocks a stateless server rule.
  for (const RuleType rt : {kClientSide, kServerSide}) {
    if (!canCombineWith(ruleMakeUpQuick(ListOf(manager, rt)), batch)) return MixedError();
  }
  std::vector<int64_t> ids;
  RuleList added[2];
  for (const Rule& r : rules) {
    core::Result<Rule> copy = copyAndValidate(r);
    if (!copy.ok()) return copy.error();
    copy->ID = manager.nextID++;
    ids.push_back(copy->ID);
    // Type can serve as an index here because copyAndValidate refuses any value other than the two
    // sides.
    added[copy->Type].push_back(std::make_shared<const Rule>(std::move(*copy)));
  }
  for (const RuleType rt : {kClientSide, kServerSide}) {
    if (added[rt].empty()) continue;
    // This refers into the current list, so both parts must be copied into next before
    // manager.rules is assigned below; that assignment may free the old list.
    const RuleList& old = ListOf(manager, rt);
    auto next = std::make_shared<RuleList>();
    // The batch keeps its own order at either end: adding {a, b} to {c} gives a, b, c at the front
    // and c, a, b at the back.
    const RuleList& first = where == kFront ? added[rt] : old;
    const RuleList& second = where == kFront ? old : added[rt];
    next->insert(next->end(), first.begin(), first.end());
    next->insert(next->end(), second.begin(), second.end());
    manager.rules[rt] = std::move(next);
    manager.counts[rt].rulesCount += static_cast<int64_t>(added[rt].size());
    manager.counts[rt].ruleAddsCount += static_cast<int64_t>(added[rt].size());
  }
  return ids;
}

// A successful batch returns one ID for each rule, so front() is present here.
core::Result<int64_t> InsertRule(const Rule& r) {
  core::Result<std::vector<int64_t>> ids = addRules({r}, kFront);
  if (!ids.ok()) return ids.error();
  return ids->front();
}

SideCounts Counts(RuleType rt) {
  ruleManager& manager = rm();
  std::shared_lock lock(manager.mu);
  return manager.counts[rt];
}

// Numbering starts at 1 again and both sides are emptied. The switches are not touched, and lists
// already handed out stay valid.
void resetManagerForTest() {
  ruleManager& manager = rm();
  std::unique_lock lock(manager.mu);
  manager.nextID = 1;
  for (const RuleType rt : {kClientSide, kServerSide}) {
    manager.counts[rt] = {};
    manager.rules[rt].reset();
    manager.actionsMatchCount[rt].clear();
  }
}

// Creates the manager early and looks up the "RPC" space that rpcSpace hands out. InitRpcinjectz2
// calls it after InitRpcStatus.
void setUpManager() {
  rm();
  foundRpcSpace = &status::MustFindSpace("RPC");
}

void InitRpcinjectz2() {
  PRENDIX_COMPONENT_INIT("net/rpc/contrib/rpcinjectz2") {
    flag::InitFlag();
    logging::InitLog();
    velmor::InitVelmor();
    rpcstatus::InitRpcStatus();
    InitRpcinjectz2Schema();
    // The last three steps depend on their order: the flags are declared and bound, the manager is
    // set up, and the shortcut flag comes last because it registers the hook that reads all of
    // those flags and inserts rules.
    declareStartupFlags();
    setUpManager();
    declareShortcutFlag();
  };
}

}  // namespace rpcinjectz2::manager
