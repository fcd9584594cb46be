// MurmurHash64A, used by the short-input branch of the 64-bit fingerprint.
#pragma once

#include <cstdint>
#include <string_view>

namespace murmur {

uint64_t Hash64WithSeed(std::string_view bytes, uint64_t seed);

}  // namespace murmur
