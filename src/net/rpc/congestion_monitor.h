// The host congestion monitor: samples the kernel's TCP retransmission
// counters, keeps an averaged loss rate and says whether the host's network
// looks congested. The frame writer reads its state on every frame, without a
// lock, to decide whether compression is worth it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace core {
class Ticker;
}

namespace rpc {

namespace internal {
void startDefaultCongestionTicker();
bool DefaultCongestionTickerStarted();
}  // namespace internal

// Monitor states.
inline constexpr uint32_t uncongestedState = 0;
inline constexpr uint32_t congestedState = 1;
inline constexpr uint32_t invalidState = 2;

// One reading of the counters, or the difference of two.
struct transmitCounters {
  int64_t sent = 0;     // TCPOrigDataSent
  int64_t retx = 0;     // RetransSegs
  int64_t synRetx = 0;  // TCPSynRetrans
  int64_t dsacks = 0;   // TCPDSACKRecv + TCPDSACKOfoRecv
};

// The loss rate of a delta: retransmissions that were neither of a SYN nor
// reported as duplicates by the peer, over those plus the segments sent.
double calculateLossRate(const transmitCounters& delta);

// Reads the counters from the two files (snmp first, then netstat).
core::Result<transmitCounters> readCounters(std::string_view snmpPath, std::string_view netstatPath);

class HostCongestionMonitor {
 public:
  struct Congestion {
    bool congested = false;
    core::Error err;  // set in the invalid state, which counts as congested
  };

  ~HostCongestionMonitor();

  Congestion IsCongested() const;
  uint32_t state() const;
  // The averaged loss rate (only the checks write it).
  double rate() const;

 private:
  struct checker;
  friend std::unique_ptr<HostCongestionMonitor> makeHostCongestionMonitor(uint8_t, std::string, std::string,
                                                                          std::optional<core::Duration>);
  friend void internal::startDefaultCongestionTicker();
  friend bool internal::DefaultCongestionTickerStarted();
  HostCongestionMonitor() = default;
  // Checks once per tick of `every` from now on.
  void startTicking(core::Duration every);

  std::shared_ptr<checker> checker_;
  std::unique_ptr<core::Ticker> ticker_;
};

// A monitor in the invalid state that checks once now and then once per tick
// of `tickEvery` on the process's timer task; without it, never again.
// Window 0 means 1.
std::unique_ptr<HostCongestionMonitor> makeHostCongestionMonitor(uint8_t windowLength, std::string snmpPath,
                                                                std::string netstatPath,
                                                                std::optional<core::Duration> tickEvery);

// The process's monitor, made at start-up.
const HostCongestionMonitor& DefaultCongestionMonitor();

namespace internal {
// Start-up: DefaultCongestionMonitor from the interval and window flags as
// they are now, over the kernel's counter files. It reads the files at once;
// its ticker starts with startDefaultCongestionTicker, which the start-up
// library runs once every start-up hook has run.
void makeDefaultCongestionMonitor();
// Starts the default monitor's ticker at the interval taken at start-up; does
// nothing when it has none or has started it already.
void startDefaultCongestionTicker();
// Whether the default monitor's ticker has started (tests).
bool DefaultCongestionTickerStarted();
// How a counter file is read (tests count or answer the reads).
core::Replaceable<core::Result<std::string>(std::string_view)>& counterFileReadOp();
}  // namespace internal

}  // namespace rpc
