// The inputs of the decision whether a service target uses Tandrel, the newer
// RPC framework: the flag tandrel_targets (opt-in and opt-out targets), the
// built-in rollout configuration (targets enabled per cluster cell and share
// of jobs) and the satellite detection. The RPC core makes them at start-up;
// the configuration and the detection are computed on first use, which
// nothing in this program asks for. The decision itself is not part of it.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/flag/flag.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "net/base/ipaddress/ipaddress.h"

namespace production::machine_locality {
class Value;
enum LocalityKind : int;
}  // namespace production::machine_locality

namespace rpc {

// A name-service target "blade:service" whose service is not empty and holds
// no "*" but possibly one as its last character.
bool isValidNORQUILTarget(std::string_view target);
// "!" followed by a valid target.
bool isValidNORQUILTargetWithNotPrefix(std::string_view target);

// The value of tandrel_targets: targets, opt-outs ("!") and the special
// tokens "*", "!*" and "NON_PROD_ZARVIK_ZUZ_PILOT", separated by ",".
class tandrelTargetListValue final : public flag::Value {
 public:
  // The list (a std::vector<std::string> in the std::any).
  std::any Get() const override { return targets_; }
  // Splits at ",", trims blanks and skips empty pieces. An invalid piece or
  // one that repeats an earlier target (with or without "!") is refused and
  // the list keeps its earlier value; otherwise the pieces replace it.
  core::Error Set(std::string_view text) override;
  // The list joined with ",".
  std::string String() const override;

  const std::vector<std::string>& targets() const { return targets_; }

 private:
  std::vector<std::string> targets_;
};

// The targets of `config` (the text form of rpc2.contrib.TandrelRolloutConfig)
// that are enabled for this process: every valid target outside a cluster
// task; inside one, those whose first entry for the task's cell (or "*") with
// a percentage above the job's bucket (0 to 99, from the job name) enables
// it. An unparsable text or an invalid target is an error and no list.
core::Result<std::vector<std::string>> parseHardcodedTandrelConfig(std::string_view config);

// The built-in configuration's targets, computed on first use; an invalid
// built-in configuration is a FATAL record.
const std::vector<std::string>& hardcodedTandrelTargets();

// One network interface of the host.
struct NetInterface {
  std::string Name;
};
// The addresses an interface reports: an IP network (address and mask), a
// plain IP address, or a link-layer address, which the detection does not
// read.
struct IPNet {
  ipaddress::IP IP;
  ipaddress::IP Mask;
};
struct IPAddr {
  ipaddress::IP IP;
};
struct HardwareAddr {
  static constexpr std::string_view kTypeName = "net.HardwareAddr";
  std::string bytes;
  // Lower-case hex bytes separated by ":".
  std::string String() const;
};
using InterfaceAddr = std::variant<IPNet, IPAddr, HardwareAddr>;

// The operations the detection uses: the host's interfaces, the addresses of
// one interface (both from getifaddrs) and the locality lookup of an address.
core::Replaceable<core::Result<std::vector<NetInterface>>()>& netInterfaces();
core::Replaceable<core::Result<std::vector<InterfaceAddr>>(const NetInterface&)>& interfaceAddrs();
core::Replaceable<core::Result<production::machine_locality::Value>(
    std::string_view address, production::machine_locality::LocalityKind kind)>&
machineLookupIP();

// True when one of the host's IP addresses is a satellite address of the
// locality data. Failures are WARNING records and count as no satellite.
bool detectIsSatellite();
// detectIsSatellite on first use; the same answer afterwards.
bool isSatellite();

namespace internal {
// The core's start-up step: the two computed-once values, and the flag.
void makeTandrelValues();
}  // namespace internal

}  // namespace rpc
