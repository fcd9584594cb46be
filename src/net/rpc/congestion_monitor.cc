// The host congestion monitor: reading the counter files, the averaged loss
// rate and the state every frame writer reads.
#include "net/rpc/congestion_monitor.h"

#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "base/flag/number_parse.h"
#include "base/log/log.h"
#include "base/velmor/init.h"
#include "core/ascii.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/timer.h"
#include "net/rpc/core_flags.h"

namespace rpc {
namespace {

constexpr std::string_view kSnmpPath = "/proc/net/snmp";
constexpr std::string_view kNetstatPath = "/proc/net/netstat";

// The counters of a reading and the field each adds to.
struct counterField {
  std::string_view name;
  int64_t transmitCounters::*field;
};
constexpr counterField kCounterFields[] = {
    {"RetransSegs", &transmitCounters::retx},    {"TCPSynRetrans", &transmitCounters::synRetx},
    {"TCPDSACKRecv", &transmitCounters::dsacks}, {"TCPDSACKOfoRecv", &transmitCounters::dsacks},
    {"TCPOrigDataSent", &transmitCounters::sent},
};

// The counter named `name`; null for the many other names of the files (a
// reading looks at a few hundred, so the lengths are compared first).
const counterField* counterNamed(std::string_view name) {
  for (const counterField& c : kCounterFields) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The names found, shown as a set of texts.
struct foundNames {
  std::set<std::string_view> names;
  void Format(std::string& out, const core::FormatSpec&) const {
    out += '{';
    bool first = true;
    for (std::string_view name : names) {
      if (!first) out += ", ";
      first = false;
      core::AppendF(out, "%q", name);
    }
    out += '}';
  }
};

// Adds the counters of one file to `c`, recording the names found.
core::Error addFileCounters(std::string_view path, transmitCounters& c, foundNames& found) {
  core::Result<std::string> text = internal::counterFileReadOp()(path);
  if (!text.ok()) return text.error();
  const std::vector<std::string_view> lines = splitLines(*text);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    const std::vector<std::string_view> names = core::AsciiFields(lines[i]);
    const std::vector<std::string_view> values = core::AsciiFields(lines[i + 1]);
    if (names.size() != values.size()) {
      if (values.size() == 1) return core::New("no plendor data");
      return core::New(std::string("Inconsistent metrics in ") + std::string(path));
    }
    for (size_t k = 0; k < names.size(); ++k) {
      const counterField* field = counterNamed(names[k]);
      if (field == nullptr) continue;
      const flag::Parsed<int64_t> v = flag::ParseDecimalInt(values[k], 64);
      if (v.error) {
        return core::New(std::string("failed to parse ") + std::string(names[k]) + ": " + v.error.Message());
      }
      c.*(field->field) += v.value;
      found.names.insert(field->name);
    }
  }
  return {};
}

}  // namespace

double calculateLossRate(const transmitCounters& d) {
  if (d.retx < d.synRetx + d.dsacks) return 0;
  const int64_t lost = d.retx - (d.synRetx + d.dsacks);
  const int64_t total = lost + d.sent;
  if (total == 0) return 0;
  return static_cast<double>(lost) / static_cast<double>(total);
}

core::Result<transmitCounters> readCounters(std::string_view snmpPath, std::string_view netstatPath) {
  transmitCounters c;
  foundNames found;
  for (std::string_view path : {snmpPath, netstatPath}) {
    if (core::Error err = addFileCounters(path, c, found)) return err;
  }
  if (found.names.size() != std::size(kCounterFields) || c.sent < 0 || c.retx < 0 || c.synRetx < 0 || c.dsacks < 0) {
    return core::Errorf("Missing metrics in (%s, %s), found: %#v", snmpPath, netstatPath, found);
  }
  return c;
}

// What the checks share with the ticker's task. The checks never overlap:
// the first runs before the ticker exists, later ones one at a time on the
// timer task, so only the state needs to be atomic.
struct HostCongestionMonitor::checker {
  std::optional<transmitCounters> lastCounters;
  uint8_t windowLength = 0;
  std::atomic<uint32_t> congested{invalidState};
  double rate = 0;
  std::string snmpPath, netstatPath;

  void checkCongestion() {
    const double w = windowLength == 0 ? 1 : windowLength;
    core::Result<transmitCounters> current = readCounters(snmpPath, netstatPath);
    if (!current.ok()) {
      congested.exchange(invalidState);
      return;
    }
    if (lastCounters) {
      const transmitCounters delta{current->sent - lastCounters->sent, current->retx - lastCounters->retx,
                                   current->synRetx - lastCounters->synRetx, current->dsacks - lastCounters->dsacks};
      if (delta.sent < 0 || delta.retx < 0 || delta.synRetx < 0 || delta.dsacks < 0) {
        congested.exchange(invalidState);
      } else {
        const double loss = calculateLossRate(delta);
        rate = rate - rate / w + loss / w;
        congested.exchange(rate >= Flags().rpc_compress_congestion_threshold ? congestedState : uncongestedState);
      }
    }
    lastCounters = *current;
  }
};

HostCongestionMonitor::~HostCongestionMonitor() = default;

HostCongestionMonitor::Congestion HostCongestionMonitor::IsCongested() const {
  switch (state()) {
    case uncongestedState:
      return {false, {}};
    case congestedState:
      return {true, {}};
    default:
      return {true, core::New("rpc: host congestion state is unknown")};
  }
}

uint32_t HostCongestionMonitor::state() const { return checker_->congested.load(std::memory_order_relaxed); }
double HostCongestionMonitor::rate() const { return checker_->rate; }

std::unique_ptr<HostCongestionMonitor> makeHostCongestionMonitor(uint8_t windowLength, std::string snmpPath,
                                                                std::string netstatPath,
                                                                std::optional<core::Duration> tickEvery) {
  std::unique_ptr<HostCongestionMonitor> m(new HostCongestionMonitor());
  m->checker_ = std::make_shared<HostCongestionMonitor::checker>();
  m->checker_->windowLength = windowLength;
  m->checker_->snmpPath = std::move(snmpPath);
  m->checker_->netstatPath = std::move(netstatPath);
  m->checker_->checkCongestion();
  if (tickEvery) m->startTicking(*tickEvery);
  return m;
}

void HostCongestionMonitor::startTicking(core::Duration every) {
  // The timer task runs the checks: two small file reads per tick.
  ticker_ = std::make_unique<core::Ticker>(every, [c = checker_] { c->checkCongestion(); });
}

namespace {
HostCongestionMonitor*& defaultMonitor() {
  static HostCongestionMonitor* monitor = nullptr;
  return monitor;
}

// The interval the default monitor ticks at, taken from the flag at start-up;
// unset when it never ticks or once the ticker has started.
std::optional<core::Duration>& defaultTick() {
  static std::optional<core::Duration> tick;
  return tick;
}
}  // namespace

const HostCongestionMonitor& DefaultCongestionMonitor() {
  if (defaultMonitor() == nullptr) logging::Fatalf("BUG: the host congestion monitor is used before start-up");
  return *defaultMonitor();
}

namespace internal {

core::Replaceable<core::Result<std::string>(std::string_view)>& counterFileReadOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>(std::string_view)>(
      [](std::string_view path) { return core::ReadFile(path); });
  return *op;
}

void makeDefaultCongestionMonitor() {
  const CoreFlags& f = Flags();
  std::optional<core::Duration> tick;
  if (f.rpc_compress_congestion_monitoring_interval > core::Duration::zero()) {
    tick = f.rpc_compress_congestion_monitoring_interval;
  }
  // Never destroyed: the monitor lives as long as the process. Its first
  // reading is taken now; its ticker (and with it the process's timer task)
  // starts once the start-up hooks have run, so that a run ending in one
  // (--version) starts no thread for it.
  defaultMonitor() = makeHostCongestionMonitor(
                         static_cast<uint8_t>(f.rpc_compress_congestion_monitoring_window_length & 0xFF),
                         std::string(kSnmpPath), std::string(kNetstatPath), std::nullopt)
                         .release();
  defaultTick() = tick;
  if (tick) velmor::StartAfterInitHooks(startDefaultCongestionTicker);
}

void startDefaultCongestionTicker() {
  if (defaultMonitor() == nullptr || !defaultTick()) return;
  defaultMonitor()->startTicking(*std::exchange(defaultTick(), std::nullopt));
}

bool DefaultCongestionTickerStarted() { return defaultMonitor() != nullptr && defaultMonitor()->ticker_ != nullptr; }

}  // namespace internal

}  // namespace rpc
