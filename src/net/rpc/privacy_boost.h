// Whether a call to a destination gets the stronger protection of a host on
// the maker's corporate network.
#pragma once

#include "core/replaceable.h"
#include "net/base/ipaddress/ipaddress.h"

namespace rpc {

// The default ignores the destination: true when the host's first local
// address (the empty address when it has none) lies in the corporate region.
// Embedding programs and tests may replace it.
core::Replaceable<bool(const ipaddress::IP& destination)>& usePrivacyBoost();

}  // namespace rpc
