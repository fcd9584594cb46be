// Seeded 32-bit and 64-bit non-cryptographic hashes (lookup2 / lookup8 mixing).
// Their results are stored in record headers and compared across processes, so
// every bit is fixed: never change the arithmetic.
#pragma once

#include <cstdint>
#include <string_view>

namespace hash {

// Mixes three words in place (the 32-bit and 64-bit mixing functions).
void mix32(uint32_t& a, uint32_t& b, uint32_t& c);
void mix64(uint64_t& a, uint64_t& b, uint64_t& c);

uint32_t Hash32BytesWithSeed(std::string_view bytes, uint32_t seed);
// Hash32BytesWithSeed with the fixed seed; never returns 0xFFFFFFFF.
uint32_t HashTo32(std::string_view bytes);
uint32_t Hash32NumWithSeed(uint32_t x, uint32_t seed);
// Hash32NumWithSeed with the fixed seed; never returns 0xFFFFFFFF.
uint32_t HashUInt32To32(uint32_t x);

uint64_t Hash64BytesWithSeed(std::string_view bytes, uint64_t seed);
uint64_t Hash64NumWithSeed(uint64_t x, uint64_t seed);
uint64_t FingerprintUint64(uint64_t x);

void InitHash();

}  // namespace hash
