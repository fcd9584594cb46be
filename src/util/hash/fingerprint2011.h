// The 64-bit fingerprint of a byte string used for identity hashes. It never
// returns 0 or 1.
#pragma once

#include <cstdint>
#include <string_view>

namespace fingerprint2011 {

uint64_t Hash(std::string_view bytes);

}  // namespace fingerprint2011
