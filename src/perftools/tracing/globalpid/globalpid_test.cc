// The process identifier's computation, its once-only value and its guard
// against use before velmor::Init.
#include "perftools/tracing/globalpid/globalpid.h"

#include <gtest/gtest.h>

#include "base/velmor/init.h"
#include "util/hash/hash.h"

namespace globalpid {
namespace {

TEST(Mix64Test, KnownValues) {
  struct Case {
    uint64_t a, b, c, want_a, want_b, want_c;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 2, 3, 0xEBFC3DE4F8DF43D9, 0x1446690E098CB4D1, 0x9E598C95E5DBF7D5},
  };
  for (const Case& c : cases) {
    // mix64 changes its arguments in place, so the constant table row is copied first.
    uint64_t a = c.a, b = c.b, w = c.c;
    hash::mix64(a, b, w);
    EXPECT_EQ(a, c.want_a);
    EXPECT_EQ(b, c.want_b);
    EXPECT_EQ(w, c.want_c);
  }
}

TEST(GlobalpidTest, ComputeFromHostTimeAndProcess) {
  const timespec t{1'700'000'000, 123'456'789};
  // The third word is 1,700,000,000 s times 1e9 plus 123,456,789 ns, as compute builds it; after
  // mixing, it is the seed for hashing the host name.
  uint64_t a = 1'700'000'000, b = 4711, c = 1'700'000'000'123'456'789;
  hash::mix64(a, b, c);
  EXPECT_EQ(c, 0x4D2FA7E00A11A230u);
  EXPECT_EQ(compute("myhost", t, 4711), 0x20898D3847869E42u);
  // The process ID and the nanoseconds both enter the mix.
  EXPECT_NE(compute("myhost", t, 4712), compute("myhost", t, 4711));
  // The two times differ by a single nanosecond.
  EXPECT_NE(compute("myhost", timespec{1'700'000'000, 123'456'790}, 4711), compute("myhost", t, 4711));
}

TEST(GlobalpidTest, GetIsFixedForTheProcess) {
  InitGlobalpid();
  const char* argv[] = {"globalpid_test", "--logtostderr", nullptr};
  // The count of 2 leaves out the terminating null pointer.
  velmor::Init(2, const_cast<char**>(argv));
  const uint64_t first = Get();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(Get(), first);
}

TEST(GlobalpidDeathTest, GetBeforeInitIsFatal) {
  // This style runs the death test in a re-executed binary, so the child has not inherited an
  // initialised state from GetIsFixedForTheProcess.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        InitGlobalpid();
        Get();
      },
      "globalpid.Get called before velmor.Init");
}

}  // namespace
}  // namespace globalpid
