// The first lookups of every kind the program makes, raced against each other
// at one gate in fresh processes: a lookup that meets a registration half done
// crashes or is reported by the sanitizer. A file of its own so that the
// ThreadSanitizer build links only what the lookups need (CMakeLists.txt).
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "bench/startup/lazy_schema_lookups.h"
#include "net/proto2/schema_lookup.h"

namespace startup_test {
namespace {

using google::protobuf::DescriptorPool;

// A second version of the appliance's schema: it imports most of what the
// first does, so the two first lookups register the same files.
constexpr std::string_view kApplianceMainFile = "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.proto";

// The lookups of every kind raced against each other: the table of Lookups(), the
// second appliance file, and the library's own lookups in the generated pool
// (as its code makes them when it builds a file's descriptors), which go
// through no function of this tree.
std::vector<Lookup> ConcurrentLookups() {
  std::vector<Lookup> lookups = Lookups();
  lookups.push_back({"file by name, second version", kApplianceMainFile,
                     [] { return MissingImport(proto2::FindFile(kApplianceMainFile)); }});
  lookups.push_back({"the library's own lookups in the generated pool", {}, [] {
                       const DescriptorPool* pool = DescriptorPool::generated_pool();
                       if (pool->FindMessageTypeByName("google.protobuf.Struct") == nullptr) return std::string("no Struct");
                       return MissingImport(pool->FindFileByName("google/protobuf/duration.proto"));
                     }});
  return lookups;
}

// Threads per lookup: the copies of one lookup race to register the same files.
constexpr int kThreadsPerLookup = 3;

// Runs every lookup of ConcurrentLookups on threads of their own in this
// (fresh) process, all let go at once by one gate once all wait at it. Exits 0
// when each found its file and every import, 1 with the failures otherwise; a
// lookup that meets a registration half done crashes the process or is
// reported by the sanitizer.
[[noreturn]] void ExitAfterConcurrentFirstLookups() {
  InitForLookups();
  const std::vector<Lookup> lookups = ConcurrentLookups();
  for (const Lookup& lookup : lookups) {
    if (!lookup.file.empty() && Registered(lookup.file)) {
      std::fprintf(stderr, "%s registered before the lookups\n", std::string(lookup.file).c_str());
      std::_Exit(1);
    }
  }
  const size_t count = lookups.size() * kThreadsPerLookup;
  std::vector<std::string> failures(count);
  std::latch waiting(static_cast<std::ptrdiff_t>(count));
  std::atomic<bool> open{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      waiting.count_down();
      while (!open.load(std::memory_order_acquire)) std::this_thread::yield();
      failures[i] = lookups[i % lookups.size()].run();
    });
  }
  waiting.wait();
  open.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  bool failed = false;
  for (size_t i = 0; i < count; ++i) {
    if (failures[i].empty()) continue;
    std::fprintf(stderr, "%s: %s\n", lookups[i % lookups.size()].name, failures[i].c_str());
    failed = true;
  }
  std::_Exit(failed ? 1 : 0);
}

// Processes started: the lookups meet a registration in progress in some of
// them, not every time.
constexpr int kConcurrentRounds = 8;

TEST(LazySchemaConcurrentDeathTest, FirstLookupsOfEveryKindMeetAtOnce) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < kConcurrentRounds; ++round) {
    EXPECT_EXIT(ExitAfterConcurrentFirstLookups(), testing::ExitedWithCode(0), "") << "round " << round;
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace startup_test
