// The process-wide pseudo-random source: one randomly seeded generator behind
// a replaceable slot, so every component draws from the same source and tests
// swap it for a fixed sequence. Safe for concurrent use.
#pragma once

#include <cstdint>

#include "core/replaceable.h"

namespace core {

// Uniformly distributed 64-bit values. The default is a generator seeded once
// from the system's entropy source; draws from several threads are serialised.
Replaceable<uint64_t()>& RandomOp();
inline uint64_t Random() { return RandomOp()(); }

// A uniformly distributed integer in [0, n), drawn from RandomOp (0 when n is
// 0). Draws that would favour small results are rejected and drawn again.
uint64_t RandomBelow(uint64_t n);

}  // namespace core
