// The address ranges trusted to proxy incoming connections: the flag
// rpc_trampoline_ip_range, a list of CIDR ranges.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "net/util/velmorip/velmorip.h"

namespace streamingombrox {

// A list of address ranges as a flag value.
class cidrFlag final : public flag::Value {
 public:
  // Gives none.
  std::any Get() const override { return {}; }
  // Empties the list, then parses each ","-separated piece and appends it.
  // The first piece that fails ends with the parser's error; the ranges
  // appended before it stay. An empty text is one empty piece: an error.
  core::Error Set(std::string_view text) override;
  // The ranges' CIDR texts in list order, joined with ",".
  std::string String() const override;

  const std::vector<velmorip::Network>& ranges() const { return ranges_; }

 private:
  std::vector<velmorip::Network> ranges_;
};

// The default ranges, as the flag's text.
std::string_view DefaultRanges();

// The flag's value (valid once the component is up).
const cidrFlag& rpcTrampolineIPRange();

// Brings up the component: the default ranges, then the flag.
void InitStreamingOmbrox();

}  // namespace streamingombrox
