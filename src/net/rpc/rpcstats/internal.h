// The pieces of the statistics manager that its pages and tests reach: the
// time-series bucket and the node of one key. Shared by the component's
// sources (one unit in the unity build).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/help/lazy_template.h"
#include "core/replaceable.h"
#include "net/rpc/rpcstats/rpcstats.h"

namespace rpcstats {

// One time-series bucket; its record is made on first use. A bucket is
// counted in its manager's live-bucket count exactly while it is live.
class bucket final : public timeseries::Observable {
 public:
  explicit bucket(Manager* counter) : counter_(counter) {}
  ~bucket() override;
  bucket(const bucket&) = delete;
  bucket& operator=(const bucket&) = delete;

  // Take a Stat or a bucket; any other kind aborts.
  void Add(const timeseries::Observable& other) override;
  void CopyFrom(const timeseries::Observable& other) override;
  void Clear() override;
  void Multiply(double ratio) override;
  // A new empty bucket of the same manager.
  std::unique_ptr<bucket> New() const { return std::make_unique<bucket>(counter_); }

  // The record; null while the bucket is empty.
  const Stat* stat() const { return stat_ ? &*stat_ : nullptr; }
  bool live() const { return live_; }

 private:
  void initBucket();

  std::optional<Stat> stat_;
  Manager* counter_;
  bool live_ = false;
};

// The level of a view: the minute, the hour, the total.
enum statLevel { kMinute = 0, kHour = 1, kTotal = 2 };

// The statistics node of one key. Only leaves record; a view of a node sums
// the node and its descendants. Lock order: a parent before its children.
class rpcStatsInternal {
 public:
  // Records one call at `t`, unless the node has children.
  void recordAtTime(const Stat& s, core::Time t, Manager& owner,
                    const std::shared_ptr<const timeseries::Clock>& clock);
  // This node's own view at `level`; none when it has none.
  std::optional<Stat> getInternal(int level);
  // The view at `level` of this node and its descendants.
  Stat get(int level);
  Stat Minute() { return get(kMinute); }
  Stat Hour() { return get(kHour); }
  Stat Total() { return get(kTotal); }
  // Adds every descendant not yet in `seen`, depth first in attachment order.
  void getDescendants(std::set<rpcStatsInternal*>& seen, std::vector<rpcStatsInternal*>& order);
  void addChild(std::shared_ptr<rpcStatsInternal> child);
  bool hasTimeseries();
  // Clears the series (lowering the live-bucket count) and drops it; the
  // total stays.
  void ClearSeries();
  // The total's calls with codes 2 to 8.
  int64_t countAllErrors();
  // countAllErrors of this node and each descendant once.
  int64_t Errors();
  // "%v-%v-%v": the children (by identity), the series, the total.
  std::string String();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<rpcStatsInternal>> children_;
  std::unique_ptr<timeseries::MinuteHourSeries> series_;
  std::optional<Stat> total_;
};

// The name of an observable's kind, for the abort of a wrong one.
std::string kindOf(const timeseries::Observable& value);

// The statistics pages.

struct headerTemplateData {
  std::string Title;
  bool EnableInstrumentation = false;
};

// One row of a statistics table: a service row (Service set) or a method row
// (Method set); minute, hour and total of each column.
struct statSnapshot {
  std::string Service;
  std::string Method;
  bool Received = false;
  int64_t CountMinute = 0, CountHour = 0, CountTotal = 0;
  core::Duration AvgLatencyMinute{0}, AvgLatencyHour{0}, AvgLatencyTotal{0};
  core::Duration MaxLatencyMinute{0}, MaxLatencyHour{0}, MaxLatencyTotal{0};
  double RpcRateMinute = 0, RpcRateHour = 0, RpcRateTotal = 0;
  double InputRateMinute = 0, InputRateHour = 0, InputRateTotal = 0;  // 10^6 bytes per second
  double OutputRateMinute = 0, OutputRateHour = 0, OutputRateTotal = 0;
  int64_t RpcErrorsMinute = 0, RpcErrorsHour = 0, RpcErrorsTotal = 0;
  int64_t AppErrorsMinute = 0, AppErrorsHour = 0, AppErrorsTotal = 0;

  // "/requestz?fam=Recv.<service>&b=0", or Sent for a sent row.
  std::string RequestzLink() const;
};

struct statGroup {
  std::string Direction;
  std::vector<statSnapshot> Snapshots;
};

struct statsPage {
  std::string StatusTable;  // safe HTML
  std::vector<statGroup> StatGroups;
};

// Which keys become rows, and how a key names its row.
class aggregationHierarchy {
 public:
  virtual ~aggregationHierarchy() = default;
  virtual bool IsInterestingKey(const Key& k) const = 0;
  // A service row for Command "*", else a method row.
  void SetKey(const Key& k, statSnapshot& row) const;
};

// Rows per service and per method over every peer and role.
class byServiceByCommand final : public aggregationHierarchy {
 public:
  bool IsInterestingKey(const Key& k) const override;
};

// Sorts keys by the byte order of their text (Key::String).
void keysByStatType(std::vector<Key>& keys);

// Wraps an output and remembers its last write error.
class writer {
 public:
  explicit writer(const Output& w) : w_(w) {}
  core::Error Write(std::string_view bytes);
  const core::Error& err() const { return err_; }

 private:
  const Output& w_;
  core::Error err_;
};

// A row of `key` from its views, named by `h`; rates over the time since
// serverStartTime.
statSnapshot newStatSnapshot(const Key& key, const rpcStatsSnapshot& snap, const aggregationHierarchy& h);

// The value formatters of the statistics table.
std::string countFormatter(int64_t n);
std::string msFormatter(core::Duration d);
std::string rateFormatter(double r);
// The "rate" formatter as the template calls it (tests make it fail).
core::Replaceable<core::Result<std::string>(double)>& RateFormatterOp();

// The data of the header and of the statistics part, as the templates read it.
safehtml::Value headerValue(const headerTemplateData& d);
safehtml::Value pageValue(const statsPage& page);

// The channel pages.

// The detail page's row selection: the keys of one peer address.
class byPeer final : public aggregationHierarchy {
 public:
  explicit byPeer(std::string addr) : addr(std::move(addr)) {}
  bool IsInterestingKey(const Key& k) const override;

  std::string addr;
};

// The data of a channel's detail page; empty when no record was found.
struct mixedConnStatusSnapshot {
  connID ID;
  std::string WEXNET;
  std::string Laddr;
  std::string Raddr;
  int64_t ActiveCount = 0;
  std::string State;
  std::string SockState;
  std::string QOS;
  core::Time CreationTime;
  std::array<requestStatsSnapshot, kRequestKinds> RequestStats;
  std::optional<rpcstats::TCPInfo> TCPInfo;
};

struct userConnectionLimitSnapshot {
  std::string User;
  int32_t Limit = 0;
};

// A channel identity as written in a link: base from the prefix (0x, 0b,
// 0o, a leading 0, else decimal), underscores between digits; 0 for a text
// that is not a number, the largest value for one beyond 64 bits.
uint64_t parseConnID(std::string_view text);

// The per-user limits for the server page: user names with invalid UTF-8
// replaced (the template escapes them), in the byte order of their escaped
// forms.
std::vector<userConnectionLimitSnapshot> connectionLimitSnapshots();

// The value functions of the channel pages.
std::string remoteURL(const std::string& raddr);
std::string relativeTime(uint32_t millis);

// Whole seconds from startTime to now, truncated.
int64_t secondsSinceStart();

// The page templates, in the order of building.
help::TemplateAccessor& headerTemplate();
help::TemplateAccessor& footerTemplate();
help::TemplateAccessor& serverConnListTemplate();
help::TemplateAccessor& serverConnLimitsTemplate();
help::TemplateAccessor& clientConnListTemplate();
help::TemplateAccessor& singleConnViewTemplate();
help::TemplateAccessor& statsTemplate();

}  // namespace rpcstats
