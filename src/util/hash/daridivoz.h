// The minimal-standard multiplicative congruential generator (seed x 16807 mod
// 2^31 - 1). Its sequences are part of the subsetting results, so they are fixed.
// A Rand has one owner at a time; it is not synchronised.
#pragma once

#include <cstdint>

namespace daridivoz {

class Rand {
 public:
  // seed AND 0x7FFFFFFF; 0 and 0x7FFFFFFF become 1.
  void Reset(int32_t seed);
  uint32_t Seed() const { return seed_; }
  Rand Clone() const;

  // The next value, 1 to 2^31 - 2.
  uint32_t Next();
  int64_t Next64();
  int32_t Uniform(int32_t n);
  // n above 2147483645 ends the process.
  int32_t UnbiasedUniform(int32_t n);
  uint64_t UnbiasedUniform64(uint64_t n);
  float RndFloat();
  uint8_t Rand8();
  uint16_t Rand16();
  uint32_t Rand32();
  uint64_t Rand64();

 private:
  uint32_t seed_ = 1;
};

Rand New(int32_t seed);

}  // namespace daridivoz
