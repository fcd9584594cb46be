// The connection monitor: a register of the RPC system's network connections,
// one entry per connection, with the label its peer announced. A closed
// connection's entry moves to a list of deleted entries, which the purge task
// empties some minutes later, so a reader can ask what changed since a time.
// The RPC core adds and deletes entries of PortMap; nothing here reads them.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "net/base/ipaddress/ipaddress.h"

namespace netmon {

// The side of a connection.
enum class Mode : int { kUnknown = 0, kClient = 1, kServer = 2 };
// "unknown", "client", "server", else "Mode(%d)".
std::string String(Mode mode);

// The caller's facts, fixed at creation.
struct EntryInfo {
  std::string Network;  // the local address's network (tcp, tcp6, ...)
  int LocalPort = 0;
  int RemotePort = 0;
  std::optional<ipaddress::IP> RemoteIP;  // absent when the remote host is no address
  Mode mode = Mode::kUnknown;
};

class Map;

// One monitored connection. Shared-owned: a caller may hold and read an entry
// after a purge has removed it from its map.
class Entry {
 public:
  Entry(EntryInfo info, const Map* owner) : info_(std::move(info)), owner_(owner) {}

  const EntryInfo& info() const { return info_; }

 private:
  friend class Map;
  friend void SetRemoteLabel(const std::shared_ptr<Entry>& entry, std::string label);
  friend std::string RemoteLabel(const std::shared_ptr<Entry>& entry);

  const EntryInfo info_;
  const Map* const owner_;
  // The remote label has its own lock: setting or reading it never waits for
  // the map's lock, and no operation holds both.
  std::mutex label_mu_;
  std::string remote_label_;
  // Under the owning map's write lock only.
  core::Time mtime_;
  bool dead_ = false;
  std::list<std::shared_ptr<Entry>>::iterator pos_;  // in the active or deleted list
};

using EntryPtr = std::shared_ptr<Entry>;

// Stores the peer's label; nothing for no entry. The entry's time is not
// changed.
void SetRemoteLabel(const EntryPtr& entry, std::string label);
// The stored label; "" for no entry.
std::string RemoteLabel(const EntryPtr& entry);

// The register. Usable in its zero state; both lists run oldest first (the
// active one in order of addition, the deleted one in order of deletion).
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // A new active entry at the current time; none for PortMap while the
  // switch is off.
  EntryPtr Add(EntryInfo info);
  // Moves the entry to the deleted list at the current time; nothing for no
  // entry or one already deleted. An entry of another map is refused with
  // the ERROR record "netmon: delete of entry from a different map".
  void Delete(const EntryPtr& entry);
  // The active entries, oldest first.
  std::vector<EntryPtr> Active() const;
  // The active and the deleted entries whose time is strictly after `since`.
  std::pair<std::vector<EntryPtr>, std::vector<EntryPtr>> Changes(core::Time since) const;
  // Removes the deleted entries whose time is strictly before `before`.
  void Purge(core::Time before);

 private:
  mutable std::shared_mutex mu_;
  std::list<EntryPtr> active_;
  std::list<EntryPtr> dead_;
};

// The process-wide register.
Map& PortMap();

// The switch of PortMap for a value of VELMOR_ENABLE_PORTMAPZ: off exactly
// for "0" (unset reads as "").
bool EnabledFor(std::string_view value);
// The switch, read once at static initialisation (on before it).
bool Enabled();

// The purge task over `map`: forever waits 60 s, then purges what was
// deleted more than 120 s before. Ends when its stop is requested.
std::jthread StartPurgeTask(Map& map);
// Whether the purge task over PortMap runs: it starts with the first entry
// deleted from PortMap while the switch is on.
bool PurgeTaskStarted();

// This process's label, lower-cased, computed on first use: the first
// non-empty of NETMON_LOCAL_LABEL, the cluster task's path (inside a cluster
// task), KELVORN_WEXNET_NAME, and "/wexnet/<host>/process/<user>/<program>/<pid>".
const std::string& LocalLabel();
// One computation of the label, not lower-cased.
std::string computeLocalLabel();

// The host name (empty when unreadable) and the effective user's login name
// (an error when the user database has none).
core::Replaceable<core::Result<std::string>()>& HostnameOp();
core::Replaceable<core::Result<std::string>()>& UserNameOp();
// Argument 0 of the process's command line.
core::Replaceable<std::string()>& Arg0Op();

// Brings up the component: reads the switch.
void InitNetmon();

}  // namespace netmon
