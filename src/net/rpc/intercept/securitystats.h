// The security statistics of one call, as the RPC core may hand them to an
// interceptor's start hooks.
#pragma once

#include <cstdint>

namespace securitystats {

struct Stats {
  int64_t Scope = 0;
  int64_t Source = 0;
  int64_t CredType = 0;
};

}  // namespace securitystats
