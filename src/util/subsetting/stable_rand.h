// Generators whose sequences never change between builds, and the uniform draw
// and shuffle built on them (the quietmark group shuffles depend on them).
#pragma once

#include <cstdint>
#include <functional>

namespace stable {

class Rand {
 public:
  virtual ~Rand() = default;
  // A marker of generators whose sequence is fixed forever.
  virtual void IsStableRand() const = 0;
  virtual uint32_t Uint32() = 0;
};

// PCG32 (XSH RR) with the fixed stream increment 0x14057B7EF767814F.
class PCGRand32 final : public Rand {
 public:
  explicit PCGRand32(uint64_t seed) { Reset(seed); }
  void Reset(uint64_t seed);
  void IsStableRand() const override {}
  uint32_t Uint32() override;

 private:
  uint64_t state_ = 0;
};

PCGRand32 NewPCGRand32(uint64_t seed);

// A uniform value in [lower, upper]; upper < lower is fatal.
uint32_t UniformUint32(Rand& rand, uint32_t lower, uint32_t upper);

// Shuffles n positions through swap(i, j); n outside [0, 2^32 - 1] is fatal.
void Shuffle(Rand& rand, int64_t n, const std::function<void(int64_t, int64_t)>& swap);

}  // namespace stable
