// The algorithm registry and the default frontend ID.
#include "util/subsetting/subset.h"

#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "base/log/log_init.h"
#include "core/component.h"
#include "core/format.h"
#include "pellar/taskenv/taskenv.h"
#include "util/hash/hash.h"
#include "util/subsetting/deterministic.h"
#include "util/subsetting/fatal.h"
#include "util/subsetting/quietmark.h"

namespace subset {
namespace {

// Clears the sign bit, so a masked 64-bit draw converts to an int64_t between 0 and 2^63 - 1.
constexpr uint64_t kNonNegative63 = 0x7FFFFFFFFFFFFFFF;

// mu guards factories. frontendID is written in InitSubsetting and read without the lock, so
// initialisation must finish before other threads ask for it.
struct Registry {
  std::mutex mu;
  // The transparent comparator lets New look up a string_view without building a std::string.
  std::map<std::string, Factory, std::less<>> factories;
  int64_t frontendID = 0;
};

Registry& registry() {
  // Built on first use, so a registration made during static initialisation finds it ready
  // whatever the order of the source files.
  static Registry r;
  return r;
}

// Only a seed of randomness: read from the system clock itself, not the
// process's replaceable clock.
uint64_t timeXorPid() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The process ID separates processes on one machine that read the same clock value.
  return static_cast<uint64_t>(nanos) ^ static_cast<uint64_t>(getpid());
}

}  // namespace

void Register(std::string_view name, Factory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // emplace leaves an existing entry untouched and reports false, so a duplicate is detected
  // without a second lookup.
  if (!r.factories.emplace(std::string(name), std::move(factory)).second) {
    internal::Fatal(core::Sprintf("subset.Register: duplicate %s", name));
  }
}

std::unique_ptr<Subsetter> New(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.factories.find(name);
  // The factory runs with mu held, and std::mutex is not recursive: a factory must not call
  // Register or New. defaultFrontendID takes no lock, so the factories below may call it.
  return it == r.factories.end() ? nullptr : it->second();
}

int64_t defaultFrontendID() { return registry().frontendID; }

int64_t internal::computeFrontendID(const std::string& jobPath, uint64_t randomSeed) {
  if (!jobPath.empty()) {
    // adler32 with a null buffer returns the checksum's starting value, 1. The result has 32 bits,
    // so the widened ID is not negative.
    return static_cast<int64_t>(
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(jobPath.data()), jobPath.size()));
  }
  std::mt19937_64 source(randomSeed);
  return static_cast<int64_t>(source() & kNonNegative63);
}

void InitSubsetting() {
  PRENDIX_COMPONENT_INIT("util/subsetting") {
    logging::InitLog();
    pellarletlib::InitTaskEnv();
    hash::InitHash();
    // The factories read this ID when they run, not when they are registered.
    registry().frontendID = internal::computeFrontendID(pellarletlib::JobWEXNET(), timeXorPid());
    Register("deterministic", [] { return std::make_unique<deterministic::BalancedSubsetter>(defaultFrontendID()); });
    Register("quietmark", [] {
      return std::make_unique<quietmark::BalancedSubsetter>(static_cast<uint64_t>(defaultFrontendID()));
    });
  };
}

}  // namespace subset
