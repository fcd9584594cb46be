// The flag of the trusted proxy ranges.
#include "corp/access/ombrox/streamingombrox/streamingombrox.h"

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"

namespace streamingombrox {
namespace {

// Five IPv4 and six IPv6 ranges, all from the blocks reserved for
// documentation: the defaults trust no real network.
constexpr std::string_view kDefaultRanges =
    "192.0.2.0/25,192.0.2.128/25,198.51.100.0/24,203.0.113.0/25,203.0.113.128/25,"
    "2001:db8:1::/48,2001:db8:2::/48,2001:db8:3::/48,2001:db8:4::/48,2001:db8:5::/48,2001:db8:6::/48";

// Allocated once and never deleted, so the reference held by the flag registration and those from
// rpcTrampolineIPRange() stay valid until the process ends.
cidrFlag& trampolineRanges() {
  static auto* value = new cidrFlag;
  return *value;
}

}  // namespace

core::Error cidrFlag::Set(std::string_view text) {
  ranges_.clear();
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    core::Result<velmorip::Network> range = velmorip::ParseCIDR(piece);
    if (!range.ok()) return range.error();
    ranges_.push_back(*range);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::string cidrFlag::String() const {
  std::string out;
  for (const velmorip::Network& range : ranges_) {
    // The separator goes in only once there is text before it, so neither end of the result has a
    // comma.
    if (!out.empty()) out += ',';
    out += range.String();
  }
  return out;
}

std::string_view DefaultRanges() { return kDefaultRanges; }

const cidrFlag& rpcTrampolineIPRange() { return trampolineRanges(); }

void InitStreamingOmbrox() {
  PRENDIX_COMPONENT_INIT("corp/access/ombrox/streamingombrox") {
    flag::InitFlag();
    logging::InitLog();
    // Parsed before flag::Var registers the list, so that the registered flag starts out with the
    // defaults as its value.
    if (core::Error err = trampolineRanges().Set(kDefaultRanges)) {
      logging::Fatalf("rpc_trampoline_ip_range default: %v", err);
    }
    flag::Var(trampolineRanges(), "rpc_trampoline_ip_range",
              "Comma-separated IP ranges trusted to proxy incoming connections. See docs/ARCHITECTURE.md, "
              "\"Trusted proxy ranges\".");
  };
}

}  // namespace streamingombrox
