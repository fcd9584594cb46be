// The nodes of the key lattice and the manager that records into them.
#include <algorithm>
#include <mutex>

#include "base/envaddr/envaddr.h"
#include "base/flag/flag.h"
#include "base/help/help.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/format.h"
#include "net/rpc/rpcstats/internal.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"
#include "perftools/tracing/unixtime/unixtime.h"
#include "stats/requestz/requestz.h"
#include "webutil/safehtml/template.h"

namespace rpcstats {
namespace {

// Keeps call statistics in a lattice of nodes, one per key, where a field of "*" stands for every
// value. Add normalises a key, finds or makes its node and records there; a new node is linked
// under its parents, so a wildcard node gets its figures by summing its descendants. The manager's
// lock is taken before a node's, and a node's before its children's. When the bucket count reaches
// maxBuckets, the least busy series are cleared. InitRpcstats must run before the process-wide
// accessors are used.
struct ProcessState {
  Manager* manager = nullptr;
  core::Time start;
  core::Time serverStart;
};

ProcessState& processState() {
  static auto* state = new ProcessState;
  return *state;
}

}  // namespace

// Three quarters of the limit, cut to a whole number: 1000 gives 750, 10 gives 7. The gap keeps
// the next new bucket from setting off another drop.
int64_t dropTarget() { return static_cast<int64_t>(static_cast<double>(maxBuckets.load()) * 0.75); }

void rpcStatsInternal::recordAtTime(const Stat& s, core::Time t, Manager& owner,
                                    const std::shared_ptr<const timeseries::Clock>& clock) {
  std::lock_guard lock(mu_);
  if (!children_.empty()) return;
  if (series_ == nullptr) {
    Manager* counter = &owner;
    // The factory keeps a plain pointer to the manager, so the manager must outlive the series;
    // its destructor clears them through Reset for that reason.
    series_ = timeseries::NewMinuteHourSeriesWithClock([counter] { return std::make_unique<bucket>(counter); },
                                                       clock);
    total_ = newEmptyStat();
  }
  total_->Add(s);
  series_->AddWithTime(s, t);
}

std::optional<Stat> rpcStatsInternal::getInternal(int level) {
  std::lock_guard lock(mu_);
  if (level == kTotal) return total_;
  if ((level != kMinute && level != kHour) || series_ == nullptr) return std::nullopt;
  std::unique_ptr<timeseries::Observable> latest = series_->Latest(level, 60);
  auto* sum = static_cast<bucket*>(latest.get());
  std::optional<Stat> out;
  // Copied before the Clear below. A null stat() leaves the result empty, and get() then adds
  // nothing for this node.
  if (sum->stat() != nullptr) out = *sum->stat();
  // The temporary bucket leaves the live-bucket count as it found it.
  sum->Clear();
  return out;
}

Stat rpcStatsInternal::get(int level) {
  Stat result = newEmptyStat();
  std::set<rpcStatsInternal*> seen;
  std::vector<rpcStatsInternal*> members;
  getDescendants(seen, members);
  if (!seen.contains(this)) members.push_back(this);
  for (rpcStatsInternal* member : members) {
    if (std::optional<Stat> r = member->getInternal(level)) result.Add(*r);
  }
  return result;
}

void rpcStatsInternal::getDescendants(std::set<rpcStatsInternal*>& seen, std::vector<rpcStatsInternal*>& order) {
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<rpcStatsInternal>& child : children_) {
    // A child can have two parents: service "many" with command "Get" sits under "many" with any
    // command and under any service with "Get", and both sit under the key with neither. Without
    // this check the top node would count its calls twice.
    if (!seen.insert(child.get()).second) continue;
    order.push_back(child.get());
    // This node's lock is still held here. Links run from a wildcard key to a more specific one,
    // so each walk takes the locks in the same direction.
    child->getDescendants(seen, order);
  }
}

void rpcStatsInternal::addChild(std::shared_ptr<rpcStatsInternal> child) {
  std::lock_guard lock(mu_);
  children_.push_back(std::move(child));
}

bool rpcStatsInternal::hasTimeseries() {
  std::lock_guard lock(mu_);
  return series_ != nullptr;
}

void rpcStatsInternal::ClearSeries() {
  std::lock_guard lock(mu_);
  if (series_ == nullptr) return;
  series_->Clear();
  series_.reset();
}

// Counts codes 2 to 8, including 6, which the page shows in a column of its own: three calls with
// 4 and two with 6 give 5 here. A total without counts is taken as one call, judged by its Status.
int64_t rpcStatsInternal::countAllErrors() {
  std::lock_guard lock(mu_);
  if (!total_) return 0;
  if (!total_->counts) return total_->Status >= 2 && total_->Status <= 8 ? 1 : 0;
  int64_t errors = 0;
  for (int code = 2; code <= 8; ++code) errors += (*total_->counts)[code];
  return errors;
}

int64_t rpcStatsInternal::Errors() {
  std::set<rpcStatsInternal*> seen;
  std::vector<rpcStatsInternal*> members;
  getDescendants(seen, members);
  if (!seen.contains(this)) members.push_back(this);
  int64_t errors = 0;
  for (rpcStatsInternal* member : members) errors += member->countAllErrors();
  return errors;
}

std::string rpcStatsInternal::String() {
  std::lock_guard lock(mu_);
  std::vector<const void*> children;
  for (const auto& child : children_) children.push_back(child.get());
  const std::string total = total_ ? total_->String() : "<nil>";
  return core::Sprintf("%v-%v-%s", children, static_cast<const void*>(series_.get()), total);
}

Manager::Manager() : clock_(std::make_shared<timeseries::defaultClock>()) {}

Manager::~Manager() { Reset(); }

// A known key needs only the shared lock. Recording happens under the node's own lock, and the
// shared_ptr keeps the node alive if Reset drops it meanwhile. Untracked fields become "*", and so
// does Role, whatever the caller passed.
void Manager::Add(const Key& k, const Stat& s, core::Time t) {
  // The normalised key as a view: recording an existing key copies no text.
  const KeyView normalised{k.StatType, TrackService ? std::string_view(k.ServiceName) : kAny,
                           TrackPeer ? std::string_view(k.PeerAddress) : kAny,
                           TrackCommand ? std::string_view(k.Command) : kAny, kAny};
  std::shared_ptr<rpcStatsInternal> node;
  {
    std::shared_lock lock(mu_);
    if (auto found = stats_.find(normalised); found != stats_.end()) node = found->second;
  }
  if (node == nullptr) {
    const auto& [type, service, peer, command, role] = normalised;
    std::unique_lock lock(mu_);
    // Looks the key up again, as another thread may have made the node after the shared lock was
    // released.
    node = getStatsLocked(Key{std::string(type), std::string(service), std::string(peer), std::string(command),
                              std::string(role)});
  }
  // The series and the total keep their own copies of the record.
  node->recordAtTime(s, t, *this, clock_);
  if (atomicBucketCount_.load() < maxBuckets.load()) return;
  std::unique_lock lock(mu_);
  // Tested again under the lock, since another thread may already have dropped enough.
  if (atomicBucketCount_.load() >= maxBuckets.load()) dropTimeseries(dropTarget());
}

// Makes the node when the key is unknown, so even a read through snapshot() can add entries to
// Keys().
std::shared_ptr<rpcStatsInternal> Manager::getStats(const Key& k) {
  {
    std::shared_lock lock(mu_);
    if (auto found = stats_.find(k); found != stats_.end()) return found->second;
  }
  std::unique_lock lock(mu_);
  return getStatsLocked(k);
}

// Needs mu_ held exclusively. Parents are linked only when a node is made, so no parent lists it
// twice. A new key with a service and a command can make four nodes: itself, one with either field
// set to "*", and one with both.
std::shared_ptr<rpcStatsInternal> Manager::getStatsLocked(const Key& k) {
  if (auto found = stats_.find(k); found != stats_.end()) return found->second;
  auto node = std::make_shared<rpcStatsInternal>();
  stats_[k] = node;
  // One parent per specific field: the key with that field set to "*".
  for (std::string Key::*field : {&Key::ServiceName, &Key::PeerAddress, &Key::Command, &Key::Role}) {
    if (k.*field == kAny) continue;
    Key parent = k;
    parent.*field = kAny;
    getStatsLocked(parent)->addChild(node);
  }
  return node;
}

rpcStatsSnapshot Manager::snapshot(const Key& k) {
  std::shared_ptr<rpcStatsInternal> node = getStats(k);
  return {node->Minute(), node->Hour(), node->Total()};
}

std::vector<Key> Manager::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<Key> keys;
  keys.reserve(stats_.size());
  for (const auto& [key, node] : stats_) keys.push_back(key);
  return keys;
}

void Manager::Reset() {
  std::unique_lock lock(mu_);
  // Clearing the series first keeps the live-bucket count to the buckets
  // that remain; dropped nodes would otherwise stay counted for good.
  for (const auto& [key, node] : stats_) node->ClearSeries();
  stats_.clear();
  conns_ = {};
}

// Needs mu_ held exclusively, which also keeps the raw node pointers valid. Clears series from the
// lowest last-minute count upwards; nodes with equal counts go in no fixed order.
void Manager::dropTimeseries(int64_t target) {
  struct perMinute {
    rpcStatsInternal* stat;
    int64_t minuteCount;
  };
  std::vector<perMinute> nodes;
  for (const auto& [key, node] : stats_) {
    if (!node->hasTimeseries()) continue;
    const Stat minute = node->Minute();
    int64_t count = 0;
    for (int64_t c : *minute.counts) count += c;
    nodes.push_back({node.get(), count});
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const perMinute& a, const perMinute& b) { return a.minuteCount < b.minuteCount; });
  for (const perMinute& n : nodes) {
    // Checked before each node: with a target of 750, clearing goes on while 750 or more buckets
    // are live.
    if (atomicBucketCount_.load() < target) return;
    n.stat->ClearSeries();
  }
}

// The pointer is null until InitRpcstats has run.
Manager& defaultManager() { return *processState().manager; }
core::Time startTime() { return processState().start; }
core::Time serverStartTime() { return processState().serverStart; }

void InitRpcstats() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpcstats") {
    logging::InitLog();
    safehtml::InitSafehtml();
    help::InitHelp();
    requestz::InitRequestz();
    flag::InitFlag();
    envaddr::InitEnvaddr();
    unixtime::InitUnixtime();
    userconnectionlimitconfig::InitUserConnectionLimitConfig();
    rpctrace::InitRpctrace();
    ProcessState& state = processState();
    state.manager = new Manager;
    state.start = core::Now();
    state.serverStart = core::Now();
    // The page templates, in their order of building.
    headerTemplate();
    footerTemplate();
    serverConnListTemplate();
    serverConnLimitsTemplate();
    clientConnListTemplate();
    singleConnViewTemplate();
    statsTemplate();
  };
}

}  // namespace rpcstats
