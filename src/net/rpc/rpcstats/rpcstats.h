// Statistics of the RPC system's calls: every finished call is filed under a
// key (direction, service, peer, method, role), and each key keeps its last
// minute, last hour and total. Keys form a lattice: a key with "*" in a field
// is the parent of every key more specific in that field, and reading it sums
// its descendants. The manager bounds its memory by the number of live
// time-series buckets, dropping the series of the least active keys first.
// The RPC core records into the default manager; the statistics pages read it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "stats/timeseries/timeseries.h"

namespace help {
struct Request;
}

namespace rpcstats {

// The direction of the calls under a key: "S" sent, "R" received.
using StatType = std::string;

// The wildcard of a key field.
inline constexpr char kAny[] = "*";

struct Key {
  rpcstats::StatType StatType;
  std::string ServiceName;
  std::string PeerAddress;
  std::string Command;
  std::string Role;

  // The five fields joined with "$".
  std::string String() const;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// A key's fields without copies, for lookups.
using KeyView = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view>;
inline KeyView viewOf(const Key& k) { return {k.StatType, k.ServiceName, k.PeerAddress, k.Command, k.Role}; }
inline const KeyView& viewOf(const KeyView& k) { return k; }
// Orders keys and key views alike.
struct KeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return viewOf(a) < viewOf(b);
  }
};

// Calls by legacy status code 0 to 8, and at position 9 calls of any outcome.
inline constexpr int kCountSlots = 10;
inline constexpr int kAllCalls = 9;
using Counts = std::array<int64_t, kCountSlots>;

// A statistics record: one call (no counts; Status is its legacy code) or an
// aggregate (counts present; Status carries no meaning).
class Stat final : public timeseries::Observable {
 public:
  int32_t Status = 0;
  core::Duration Elapsed{0};
  core::Duration MinElapsed{0};
  core::Duration MaxElapsed{0};
  core::Duration ServerElapsed{0};
  int64_t RequestBytes = 0;
  int64_t ResponseBytes = 0;
  std::optional<Counts> counts;

  // The observable operations take a Stat; any other kind aborts.
  void Add(const timeseries::Observable& other) override;
  void Clear() override;
  void CopyFrom(const timeseries::Observable& other) override;
  void Multiply(double ratio) override;

  // Counts of ten zeros, then 1 at Status and at position 9.
  void convertToMultipleStat();
  // "%d-%d-%d-%d-%d-%d-%d-%v", the durations in nanoseconds, the counts as a
  // list ("[]" when absent).
  std::string String() const;
};

// The smallest latency of an empty aggregate: 9×10^18 ns.
inline constexpr core::Duration kEmptyMinElapsed{9'000'000'000'000'000'000};
// An aggregate of no calls.
Stat newEmptyStat();
// None for none; otherwise an equal record with its own counts.
std::unique_ptr<Stat> DeepCopy(const Stat* stat);

// The minute, hour and total views of a key.
struct rpcStatsSnapshot {
  Stat minute;
  Stat hour;
  Stat total;
};

class rpcStatsInternal;

// The kernel's TCP statistics of a connection's socket: the leading fields
// of the Linux TCP information record (the four Last_ fields in milliseconds
// ago) and the congestion-control algorithm's name.
struct TCPInfo {
  uint8_t State = 0, Ca_state = 0, Retransmits = 0, Probes = 0, Backoff = 0, Options = 0;
  uint32_t Rto = 0, Ato = 0, Snd_mss = 0, Rcv_mss = 0, Unacked = 0, Sacked = 0, Lost = 0, Retrans = 0,
           Fackets = 0, Last_data_sent = 0, Last_ack_sent = 0, Last_data_recv = 0, Last_ack_recv = 0, Pmtu = 0,
           Rcv_ssthresh = 0, Rtt = 0, Rttvar = 0, Snd_ssthresh = 0, Snd_cwnd = 0, Advmss = 0, Reordering = 0,
           Rcv_rtt = 0, Rcv_space = 0, Total_retrans = 0;
  std::string Congestion;
};

// Offered by a connection's active counter that can read its socket's TCP
// statistics; the detail page shows them. Called under the record's lock,
// with no other lock of the registry held.
class TCPListener {
 public:
  virtual ~TCPListener() = default;
  virtual std::optional<rpcstats::TCPInfo> Listen() = 0;
};

// An output of the statistics pages; answers the error of a failed write.
using Output = std::function<core::Error(std::string_view bytes)>;

// Settings of the process (plain values; tests change them).
inline std::atomic<bool> TrackService{true};
inline std::atomic<bool> TrackCommand{true};
inline std::atomic<bool> TrackPeer{false};
// The live-bucket count at which series are dropped, and the target the drop
// brings the count under (three quarters of it).
inline constexpr int64_t kMaxBuckets = 150'000;
inline std::atomic<int64_t> maxBuckets{kMaxBuckets};
int64_t dropTarget();

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Records one finished call (a single record) under `k` at `t`.
  void Add(const Key& k, const Stat& s, core::Time t);
  // The key's node, made with its ancestors when missing.
  std::shared_ptr<rpcStatsInternal> getStats(const Key& k);
  // The key's minute, hour and total views.
  rpcStatsSnapshot snapshot(const Key& k);
  // Every key, in no particular order.
  std::vector<Key> Keys() const;
  // Drops every node (their series first, so the live-bucket count goes
  // back to what remains: 0) and empties the connection maps.
  void Reset();

  // The connection registry. Registration and removal take the manager's
  // lock for writing; removing an unregistered record still counts. A new
  // record has its counter (null: none) before it is listed. The manager's
  // lock is held over its maps and the statistics nodes only, never while a
  // record's lock or a counter is taken, so these may be called under a
  // channel's lock (docs/ARCHITECTURE.md, "Lock order in the RPC core").
  std::shared_ptr<ClientConnStatus> NewClientConnStatus(std::string name, ActiveCounter* counter = nullptr);
  void RemoveClientConnStatus(const std::shared_ptr<ClientConnStatus>& record);
  std::shared_ptr<ServerConnStatus> NewServerConnStatus(ActiveCounter* counter, std::string laddr,
                                                        std::string raddr);
  void RemoveServerConnStatus(const std::shared_ptr<ServerConnStatus>& record);
  std::vector<std::shared_ptr<ClientConnStatus>> clientConnStatuses() const;
  std::vector<std::shared_ptr<ServerConnStatus>> serverConnStatuses() const;
  // Copies of the records; the manager's lock is released before any
  // record's lock is taken.
  clientConnStatusSnapshots snapshotClientConnStatuses() const;
  serverConnStatusSnapshots snapshotServerConnStatuses() const;
  // The counts of pending, established and busy server connections and the
  // five newest of each.
  std::string ServerConnDebugInfo() const;
  // The active calls of every server connection, each counter read under its
  // record's lock.
  int64_t ServerActiveRequestCount() const;

  // The statistics page: the request-trace status table, then the calls sent
  // and received, a row per service and per method, over the last minute,
  // hour and in total. A failure of the statistics part is logged and the
  // page goes on.
  void RenderStatsPage(const Output& out, bool enableInstrumentation);
  // Writes a channel page of `side` ("client" or "server"): the detail page
  // of the channel named by the form value "channel", else the list of that
  // side's channels (sorted by the form values "sortby" and "desc" for
  // clients; with the per-user limits for servers).
  void RenderStatusTable(const Output& out, const help::Request& req, std::string_view side,
                         bool enableInstrumentation);

  // The live buckets of all series of this manager.
  int64_t liveBuckets() const { return atomicBucketCount_.load(); }
  // Buckets made live or cleared (their series' node lock held).
  void countBucket(int64_t delta) { atomicBucketCount_.fetch_add(delta); }

 private:
  std::shared_ptr<rpcStatsInternal> getStatsLocked(const Key& k);
  // Clears the series of the least active keys until the count is below
  // `target`; the write lock held.
  void dropTimeseries(int64_t target);

  // The detail page of one channel.
  void renderChannelPage(const Output& out, std::string_view side, connID id, bool enableInstrumentation);

  static clientConnStatusSnapshot snapshotOf(const ClientConnStatus& record);
  static serverConnStatusSnapshot snapshotOf(const ServerConnStatus& record, int64_t now);

  struct connections {
    std::map<connID, std::shared_ptr<ClientConnStatus>> client;
    std::map<connID, std::shared_ptr<ServerConnStatus>> server;
  };

  mutable std::shared_mutex mu_;  // guards stats_ and conns_
  std::map<Key, std::shared_ptr<rpcStatsInternal>, KeyLess> stats_;
  connections conns_;
  const std::shared_ptr<const timeseries::Clock> clock_;  // given to each series
  std::atomic<int64_t> atomicBucketCount_{0};
};

// The process-wide manager, the component's start time (connection ages) and
// the server start time (page rates), made at static initialisation.
Manager& defaultManager();
core::Time startTime();
core::Time serverStartTime();

// Brings up the component: the default manager, then the two start times.
void InitRpcstats();

}  // namespace rpcstats
