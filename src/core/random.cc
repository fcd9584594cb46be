// The process-wide pseudo-random source.
#include "core/random.h"

#include <mutex>
#include <random>

namespace core {
namespace {

uint64_t DrawFromSharedGenerator() {
  static std::mutex* mu = new std::mutex;
  static std::mt19937_64* engine = new std::mt19937_64(std::random_device{}());
  std::lock_guard lock(*mu);
  return (*engine)();
}

}  // namespace

// Never destroyed: exit-time code may still draw.
Replaceable<uint64_t()>& RandomOp() {
  static auto* op = new Replaceable<uint64_t()>(DrawFromSharedGenerator);
  return *op;
}

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Rejecting the `partial` lowest draws (2^64 mod n of them) leaves a whole
  // number of runs of n values.
  const uint64_t partial = (0 - n) % n;
  for (;;) {
    const uint64_t draw = Random();
    if (draw >= partial) return draw % n;
  }
}

}  // namespace core
