// The default privacy-boost decision.
#include "net/rpc/privacy_boost.h"

#include <vector>

#include "net/util/localip/localip.h"
#include "net/util/velmorip/velmorip.h"

namespace rpc {
namespace {

// Holds the replaceable privacy-boost decision in one heap object, made on first use and never
// freed; until replaced, each call lists the host's local addresses afresh and looks up the region
// of the first.
bool firstLocalAddressIsCorp(const ipaddress::IP&) {
  const std::vector<ipaddress::IP> local = localip::LocalIPs();
  const ipaddress::IP first = local.empty() ? ipaddress::IP() : local.front();
  return velmorip::lookup(first) == velmorip::Region::REGION_CORP;
}

}  // namespace

core::Replaceable<bool(const ipaddress::IP&)>& usePrivacyBoost() {
  static auto* op = new core::Replaceable<bool(const ipaddress::IP&)>(firstLocalAddressIsCorp);
  return *op;
}

}  // namespace rpc
