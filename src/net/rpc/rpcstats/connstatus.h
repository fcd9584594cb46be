// The registry's connection status records: one per client connection (a
// backend this process calls) and one per server connection (a client that
// calls it), with their snapshots for the channel pages, and the process-wide
// RPC event counters. The RPC core creates, updates and removes the records.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"

namespace rpcstats {

// The number of calls active on a connection.
class ActiveCounter {
 public:
  virtual ~ActiveCounter() = default;
  virtual int64_t ActiveCount() = 0;
};

// The process-unique identity of a status record.
struct connID {
  uint64_t value = 0;
  // "0x" and lower-case hexadecimal.
  std::string String() const;
  friend auto operator<=>(const connID&, const connID&) = default;
};

// The part both kinds of record share; its lock guards the texts, the counter
// and a client record's flags.
class connStatus {
 public:
  connStatus();
  virtual ~connStatus() = default;
  connStatus(const connStatus&) = delete;
  connStatus& operator=(const connStatus&) = delete;

  connID ID() const { return id_; }
  // Stores both addresses; an empty name-service path becomes the remote one.
  void SetAddrs(std::string laddr, std::string raddr);
  // Stores the counter (null: none). It must outlive its registration here
  // and must not call back into the registry; it is used under the record's
  // lock, with no other lock of the registry held.
  void SetActiveCounter(ActiveCounter* counter);
  void SetWEXNET(std::string wexnet);
  void SetQOS(std::string qos);

 protected:
  friend class Manager;
  mutable std::mutex mu_;
  const connID id_;
  std::string wexnet_;
  std::string laddr_;
  std::string raddr_;
  std::string qos_;
  // Under mu_ once the record is listed (set before by its maker).
  ActiveCounter* activeCounter_ = nullptr;
};

class ClientConnStatus final : public connStatus {
 public:
  void SetReachable(bool on);
  void SetLameduck(bool on);
  void SetDraining(bool on);
  void SetSockConnected(bool on);

 private:
  friend class Manager;
  bool reachable_ = false;
  bool lameduck_ = false;
  bool draining_ = false;
  bool sockConnected_ = false;
};

// Request kinds counted per server connection: REQUEST, HEALTH_CHECK,
// CANCEL_REQUEST, CHANNEL_OPTIONS, STREAM_MESSAGE.
inline constexpr int kRequestKinds = 5;
inline constexpr int kRequestKind = 0;
inline constexpr int kChannelOptionsKind = 3;

struct requestStats {
  std::atomic<uint64_t> atomicCount{0};
  std::atomic<uint64_t> atomicNumBytes{0};
  std::atomic<int64_t> atomicLast{0};  // whole seconds from startTime to the last request
};

class ServerConnStatus final : public connStatus {
 public:
  explicit ServerConnStatus(core::Time creationTime) : creationTime_(creationTime) {}
  // Counts one request of `type` (0 to 4; others change nothing) with its
  // bytes, without the record's lock.
  void RecordRequest(int32_t type, uint64_t numBytes);

 private:
  friend class Manager;
  const core::Time creationTime_;
  std::array<requestStats, kRequestKinds> requestStats_;
};

struct clientConnStatusSnapshot {
  connID ID;
  std::string WEXNET;
  std::string Laddr;
  std::string Raddr;
  int64_t ActiveCount = 0;
  std::string State;      // "Unreachable", "Draining", "Lameduck" or "OK"
  std::string SockState;  // "Connected" or "Closed"
};

struct clientConnStatusSnapshots {
  std::vector<clientConnStatusSnapshot> Snaps;
  bool ExactlyOne = false;
  bool SortByWEXNET = false;
  bool SortByState = false;
  bool SortByActiveCount = false;
  bool SortBySockState = false;
  bool SortByLaddr = false;
  bool SortByRaddr = false;
  bool SortDescending = false;
  // By the first switch set (state, active count, socket state, local and
  // remote address), else by name-service path; reversed by SortDescending.
  void Sort();
};

struct requestStatsSnapshot {
  uint64_t Count = 0;
  uint64_t NumBytes = 0;
  int64_t Last = 0;  // seconds since the last request of the kind
};

struct serverConnStatusSnapshot {
  connID ID;
  std::string WEXNET;
  std::string Laddr;
  std::string Raddr;
  std::string QOS;
  int64_t ActiveCount = 0;
  core::Time CreationTime;
  std::array<requestStatsSnapshot, kRequestKinds> RequestStats;

  // "<ServerConn %s from %s; age %s>".
  std::string String() const;
};

struct serverConnStatusSnapshots {
  std::vector<serverConnStatusSnapshot> Snaps;
  bool ExactlyOne = false;
  // Oldest first.
  void Sort();
};

// The process-wide event counters.
enum Global {
  kGlobalUnused0 = 0,
  ClientConnStatusCreated = 1,
  ClientConnStatusRemoved = 2,
  ClientPermissionUsageReports = 3,
  ServerConnStatusCreated = 4,
  ServerConnStatusRemoved = 5,
  ServerHealthChecksSent = 6,
  kGlobalUnused7 = 7,
  ClientBdpPings = 8,
  ServerBdpPings = 9,
  kNumGlobals = 10,
};
// Adds `amount` to the counter at `index` (0 to 9).
void Add(Global index, int64_t amount);
// The counter's value.
int64_t GlobalValue(Global index);

}  // namespace rpcstats
