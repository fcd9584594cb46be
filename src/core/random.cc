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

}  // namespace core
