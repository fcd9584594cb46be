// Status records, their snapshots and orders, the server summary and the
// event counters.
#include <algorithm>

#include "core/duration.h"
#include "core/format.h"
#include "net/rpc/rpcstats/internal.h"

namespace rpcstats {
namespace {

// The array starts zeroed and is deliberately never freed, so counters can still be bumped while
// static objects are being destroyed at exit.
std::array<std::atomic<int64_t>, kNumGlobals>& globalStats() {
  static auto* counters = new std::array<std::atomic<int64_t>, kNumGlobals>{};
  return *counters;
}

// One sequence serves client and server records alike, so an ID is unique in the process. It
// starts at 1, which leaves 0 free to mean no record.
uint64_t nextConnID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

// Cut to whole seconds, so 107.9 seconds after the start gives 107.
int64_t secondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(core::Now() - startTime()).count();
}

std::string connID::String() const { return core::Sprintf("0x%x", value); }

connStatus::connStatus() : id_{nextConnID()} {}

void connStatus::SetAddrs(std::string laddr, std::string raddr) {
  std::lock_guard lock(mu_);
  // The remote address stands in only for a missing name; a client created as "backend" keeps that
  // name. This line copies raddr and so must come before the move below.
  if (wexnet_.empty()) wexnet_ = raddr;
  laddr_ = std::move(laddr);
  raddr_ = std::move(raddr);
}

// The pointer is borrowed. An owner passes null here before its counter goes away: readers call
// the counter while holding the same lock, so once this returns none of them is still inside the
// old one.
void connStatus::SetActiveCounter(ActiveCounter* counter) {
  std::lock_guard lock(mu_);
  activeCounter_ = counter;
}

void connStatus::SetWEXNET(std::string wexnet) {
  std::lock_guard lock(mu_);
  wexnet_ = std::move(wexnet);
}

void connStatus::SetQOS(std::string qos) {
  std::lock_guard lock(mu_);
  qos_ = std::move(qos);
}

// The flags of a client are stored independently of each other; snapshotOf decides which of them
// shows as the state.
void ClientConnStatus::SetReachable(bool on) {
  std::lock_guard lock(mu_);
  reachable_ = on;
}

void ClientConnStatus::SetLameduck(bool on) {
  std::lock_guard lock(mu_);
  lameduck_ = on;
}

void ClientConnStatus::SetDraining(bool on) {
  std::lock_guard lock(mu_);
  draining_ = on;
}

void ClientConnStatus::SetSockConnected(bool on) {
  std::lock_guard lock(mu_);
  sockConnected_ = on;
}

void ServerConnStatus::RecordRequest(int32_t type, uint64_t numBytes) {
  // Kinds outside the table are dropped silently, which also keeps the array access below in
  // range.
  if (type < 0 || type >= kRequestKinds) return;
  requestStats& kind = requestStats_[type];
  // The time is stored before the count is raised, and snapshotOf reads the count first. A count
  // above zero therefore means a time has been written; in the other order a first request could
  // show an age measured from second 0. No lock is taken on this path.
  kind.atomicLast.store(secondsSinceStart());
  kind.atomicCount.fetch_add(1);
  kind.atomicNumBytes.fetch_add(numBytes);
}

void clientConnStatusSnapshots::Sort() {
  using Snap = clientConnStatusSnapshot;
  // The first flag that is set decides, in this order, and the name is used when none is. Records
  // that are equal in the chosen column come out in no particular order.
  auto less = [this](const Snap& a, const Snap& b) {
    if (SortByState) return a.State < b.State;
    if (SortByActiveCount) return a.ActiveCount < b.ActiveCount;
    if (SortBySockState) return a.SockState < b.SockState;
    if (SortByLaddr) return a.Laddr < b.Laddr;
    if (SortByRaddr) return a.Raddr < b.Raddr;
    return a.WEXNET < b.WEXNET;
  };
  if (SortDescending) {
    // Descending order swaps the arguments instead of negating the result. A negated less would
    // hold for equal elements, which std::sort does not allow.
    std::sort(Snaps.begin(), Snaps.end(), [&](const Snap& a, const Snap& b) { return less(b, a); });
  } else {
    std::sort(Snaps.begin(), Snaps.end(), less);
  }
}

// Oldest first; ServerConnDebugInfo relies on this when it walks backwards to find the newest.
void serverConnStatusSnapshots::Sort() {
  std::sort(Snaps.begin(), Snaps.end(), [](const serverConnStatusSnapshot& a, const serverConnStatusSnapshot& b) {
    return a.CreationTime < b.CreationTime;
  });
}

std::string serverConnStatusSnapshot::String() const {
  const std::string origin = WEXNET == Raddr ? WEXNET : WEXNET + " with addr " + Raddr;
  return core::Sprintf("<ServerConn %s from %s; age %s>", ID.String(), origin,
                       core::FormatDuration(core::Now() - CreationTime));
}

void Add(Global index, int64_t amount) {
  // An index outside the table is ignored here and reads as 0 in GlobalValue.
  if (index < 0 || index >= kNumGlobals) return;
  globalStats()[index].fetch_add(amount);
}

int64_t GlobalValue(Global index) {
  if (index < 0 || index >= kNumGlobals) return 0;
  return globalStats()[index].load();
}

std::shared_ptr<ClientConnStatus> Manager::NewClientConnStatus(std::string name, ActiveCounter* counter) {
  auto record = std::make_shared<ClientConnStatus>();
  // The fields are set without the record's lock, because no other thread can reach the record
  // until it is put in the map below.
  record->wexnet_ = std::move(name);
  record->activeCounter_ = counter;
  {
    std::unique_lock lock(mu_);
    conns_.client[record->ID()] = record;
  }
  // Qualified because inside the class a plain Add would find the Manager's own method for call
  // statistics.
  rpcstats::Add(ClientConnStatusCreated, 1);
  return record;
}

void Manager::RemoveClientConnStatus(const std::shared_ptr<ClientConnStatus>& record) {
  // A null record leaves the map alone, and erasing an ID that is not there does nothing. The
  // removal counter below goes up on each call. Holders of the shared pointer can go on using a
  // removed record.
  if (record != nullptr) {
    std::unique_lock lock(mu_);
    conns_.client.erase(record->ID());
  }
  rpcstats::Add(ClientConnStatusRemoved, 1);
}

std::shared_ptr<ServerConnStatus> Manager::NewServerConnStatus(ActiveCounter* counter, std::string laddr,
                                                               std::string raddr) {
  auto record = std::make_shared<ServerConnStatus>(core::Now());
  record->laddr_ = std::move(laddr);
  // Copied before raddr is moved away on the next line, so the remote address is also the name
  // until SetWEXNET changes it.
  record->wexnet_ = raddr;
  record->raddr_ = std::move(raddr);
  record->activeCounter_ = counter;
  {
    std::unique_lock lock(mu_);
    conns_.server[record->ID()] = record;
  }
  rpcstats::Add(ServerConnStatusCreated, 1);
  return record;
}

void Manager::RemoveServerConnStatus(const std::shared_ptr<ServerConnStatus>& record) {
  if (record != nullptr) {
    std::unique_lock lock(mu_);
    conns_.server.erase(record->ID());
  }
  rpcstats::Add(ServerConnStatusRemoved, 1);
}

// Hands out copies of the shared pointers, so callers can work through the records without the
// manager's lock and a record removed meanwhile stays alive.
std::vector<std::shared_ptr<ClientConnStatus>> Manager::clientConnStatuses() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ClientConnStatus>> out;
  for (const auto& [id, record] : conns_.client) out.push_back(record);
  return out;
}

std::vector<std::shared_ptr<ServerConnStatus>> Manager::serverConnStatuses() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ServerConnStatus>> out;
  for (const auto& [id, record] : conns_.server) out.push_back(record);
  return out;
}

clientConnStatusSnapshot Manager::snapshotOf(const ClientConnStatus& record) {
  std::lock_guard lock(record.mu_);
  clientConnStatusSnapshot snap;
  snap.ID = record.ID();
  snap.WEXNET = record.wexnet_;
  snap.Laddr = record.laddr_;
  snap.Raddr = record.raddr_;
  // The first match wins: a client that is both unreachable and draining shows as "Unreachable",
  // and "Lameduck" shows only when neither of the others applies.
  snap.State = !record.reachable_ ? "Unreachable"
               : record.draining_ ? "Draining"
               : record.lameduck_ ? "Lameduck"
                                  : "OK";
  snap.SockState = record.sockConnected_ ? "Connected" : "Closed";
  // Under the record's lock, which the counter's owner takes to clear it
  // before the counter goes.
  ActiveCounter* counter = record.activeCounter_;
  snap.ActiveCount = counter != nullptr ? counter->ActiveCount() : 0;
  return snap;
}

// The caller passes the time, so the ages in one listing share a single reference point. The lock
// covers the plain fields only; the request counters are atomics and are read after it is
// released.
serverConnStatusSnapshot Manager::snapshotOf(const ServerConnStatus& record, int64_t now) {
  serverConnStatusSnapshot snap;
  {
    std::lock_guard lock(record.mu_);
    snap.ID = record.ID();
    snap.WEXNET = record.wexnet_;
    snap.Laddr = record.laddr_;
    snap.Raddr = record.raddr_;
    snap.QOS = record.qos_;
    snap.CreationTime = record.creationTime_;
    ActiveCounter* counter = record.activeCounter_;
    snap.ActiveCount = counter != nullptr ? counter->ActiveCount() : 0;
  }
  for (int kind = 0; kind < kRequestKinds; ++kind) {
    const requestStats& stats = record.requestStats_[kind];
    const uint64_t count = stats.atomicCount.load();
    // An unused kind keeps its default entry, so its age does not come out as the whole time since
    // the start.
    if (count == 0) continue;
    // Turns the stored second into an age: a request recorded at 100 and viewed at 109 gives 9.
    snap.RequestStats[kind] = {.Count = count, .NumBytes = stats.atomicNumBytes.load(),
                               .Last = now - stats.atomicLast.load()};
  }
  return snap;
}

clientConnStatusSnapshots Manager::snapshotClientConnStatuses() const {
  clientConnStatusSnapshots out;
  // The manager's lock is released before any record's lock is taken.
  for (const auto& record : clientConnStatuses()) out.Snaps.push_back(snapshotOf(*record));
  out.ExactlyOne = out.Snaps.size() == 1;
  return out;
}

serverConnStatusSnapshots Manager::snapshotServerConnStatuses() const {
  serverConnStatusSnapshots out;
  // Read once before the loop, so that rows can be compared with one another.
  const int64_t now = secondsSinceStart();
  for (const auto& record : serverConnStatuses()) out.Snaps.push_back(snapshotOf(*record, now));
  out.ExactlyOne = out.Snaps.size() == 1;
  return out;
}

std::string Manager::ServerConnDebugInfo() const {
  serverConnStatusSnapshots snaps = snapshotServerConnStatuses();
  snaps.Sort();
  // A connection is pending until a channel-options message has been counted for it. Requests do
  // not change that: a record with requests but no channel options is counted as pending, not
  // among those that "had requests", and can appear in both the first and the last list.
  auto pending = [](const serverConnStatusSnapshot& s) { return s.RequestStats[kChannelOptionsKind].Count == 0; };
  auto withRequests = [](const serverConnStatusSnapshot& s) { return s.RequestStats[kRequestKind].Count != 0; };
  auto withoutRequests = [&](const serverConnStatusSnapshot& s) { return !pending(s) && !withRequests(s); };
  int numPending = 0, numEstablished = 0, numWithRequests = 0;
  for (const auto& s : snaps.Snaps) {
    if (pending(s)) {
      ++numPending;
    } else {
      ++numEstablished;
      if (withRequests(s)) ++numWithRequests;
    }
  }
  std::string out = core::Sprintf("%d pending and %d established connections (of which %d had requests).\n",
                                  numPending, numEstablished, numWithRequests);
  // Walks the sorted records from the back, so the newest come first, and stops after five
  // matches; records that do not match use up none of the five. The title is written even when
  // nothing follows it.
  auto newest = [&](const char* title, const auto& wanted) {
    out += title;
    int written = 0;
    for (auto it = snaps.Snaps.rbegin(); it != snaps.Snaps.rend() && written < 5; ++it) {
      if (!wanted(*it)) continue;
      out += it->String() + "\n";
      ++written;
    }
  };
  newest("Most recent pending connections:\n", pending);
  newest("Most recent established connections without requests:\n", withoutRequests);
  // Every record with requests, whatever its channel-options count.
  newest("Most recent connections with requests:\n", withRequests);
  return out;
}

int64_t Manager::ServerActiveRequestCount() const {
  int64_t total = 0;
  // As the pages read a counter: under its record's lock (which its owner
  // takes to clear it before the counter goes), the manager's released.
  for (const auto& record : serverConnStatuses()) {
    std::lock_guard lock(record->mu_);
    // A record without a counter adds nothing. The records are locked one after another, so the
    // total is not a picture of a single instant.
    if (ActiveCounter* counter = record->activeCounter_) total += counter->ActiveCount();
  }
  return total;
}

}  // namespace rpcstats
