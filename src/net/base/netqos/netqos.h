// QoS classes: the type-of-service byte a connection or call carries, its
// names, traffic classes and priority order; and the byte that the peer's
// packets carry, read off a connection's socket. The RPC core keeps a class
// on each connection and call; trace records and statistics print it.
#pragma once

#include <sys/socket.h>

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace net_base::qos {
enum TrafficClass : int;
}

namespace rawconn {
class Conn;
}

namespace netqos {

// A QoS class: the byte the class puts in the IP header's type-of-service
// field. Twelve bytes are named; any other byte is an unnamed class. Usable
// as a flag value (no flag of this type is declared here).
class Class final : public flag::Value {
 public:
  static constexpr std::string_view kTypeName = "netqos.Class";

  constexpr Class() = default;
  constexpr Class(uint8_t byte) : byte_(byte) {}

  constexpr uint8_t byte() const { return byte_; }
  friend constexpr bool operator==(const Class& a, const Class& b) { return a.byte_ == b.byte_; }

  // The class's name, or "UNKNOWN QOS %x" for an unnamed byte.
  std::string String() const override;
  // The traffic class of the table; BE0 for an unnamed class.
  net_base::qos::TrafficClass TrafficClass() const;
  // True when this class's rank is greater than `other`'s. Both must be named
  // classes: an unnamed one ends the process.
  bool IsHigherPriorityThan(Class other) const;
  // The rank of the table; an unnamed class writes the FATAL record
  // "Invalid QoS: %v", which ends the process.
  int convertToPriority() const;

  // The class (a Class in the std::any).
  std::any Get() const override;
  // Parses `text` with ParseClass and stores it; a refused text leaves the
  // value unchanged and gives the parse error.
  core::Error Set(std::string_view text) override;

 private:
  uint8_t byte_ = 0;
};

// One of the twelve names exactly (upper case, no blanks); any other text
// gives class 0 and "netqos: unknown class %q".
core::Result<Class> ParseClass(std::string_view text);

// The received type-of-service byte of a connection's peer, as a class (the
// raw byte, 0 when it cannot be read). It never fails towards the caller;
// each kind of warning is written at most once per process.
Class receivedVTOS(rawconn::Conn* conn);

// The received byte masked to a class: with 0xF4 when both bits of 0x14 are
// set (the LLQ classes), else with 0xF0.
Class ReceivedQOS(rawconn::Conn* conn);
// The masking of ReceivedQOS.
Class MaskReceived(uint8_t byte);

// The record the IP-level option fills.
struct velmorTOS {
  uint8_t tos = 0;    // the received type-of-service byte
  uint8_t flags = 0;  // not interpreted here
};
static_assert(sizeof(velmorTOS) == 2);

// Whether the socket carries IPv4 and whether it carries IPv6.
struct IPVersions {
  bool v4 = false;
  bool v6 = false;
};
IPVersions ipVersions(int fd);

// Fills `out` from the option with a length of 2; the system error, if any.
core::Error getsockoptVelmorTOS(int fd, int level, int option, velmorTOS& out);

// The operating system's get-socket-option: 0 or the errno value.
using GetsockoptFn = int(int fd, int level, int option, void* value, socklen_t* length);
core::Replaceable<GetsockoptFn>& GetsockoptOp();
// The host name as the operating system reports it (corporate-host check).
core::Replaceable<core::Result<std::string>()>& HostnameOp();

// The five once-only warning guards, process-wide.
struct WarningGuards {
  bool notSupported = false;
  bool nscNotAllowed = false;
  bool tosNotAllowed = false;
  bool fallbackToIPTOS = false;
  bool fallbackToIPv6TClass = false;
};
// A copy of the guards (true: spent).
WarningGuards SpentGuards();
// Makes every guard fresh again (tests).
void ResetGuardsForTest();
// Spends all five guards when `hostname` ends with the corporate suffix.
void spendGuardsOnCorporateHost(std::string_view hostname);

// Brings up the component: the QoS and request-criticality schemas, and the
// corporate-host check of the warnings.
void InitNetqos();

}  // namespace netqos
