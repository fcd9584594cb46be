// The registry and the default frontend ID.
#include "util/subsetting/subset.h"

#include <gtest/gtest.h>

namespace {

TEST(SubsetRegistryTest, BothAlgorithmsAreRegistered) {
  // Two tests in this program make this call. Registering the names twice would be fatal, so the
  // component body must run only once per process.
  subset::InitSubsetting();
  EXPECT_NE(subset::New("deterministic"), nullptr);
  EXPECT_NE(subset::New("quietmark"), nullptr);
  EXPECT_EQ(subset::New("roundrobin"), nullptr);
  EXPECT_GE(subset::defaultFrontendID(), 0);
}

TEST(SubsetRegistryDeathTest, DuplicateNameIsFatal) {
  subset::InitSubsetting();
  // The null-returning factory is never invoked, because the name check fails first.
  EXPECT_DEATH(subset::Register("deterministic", [] { return nullptr; }),
               "subset.Register: duplicate deterministic");
}

TEST(SubsetFrontendIDTest, JobPathGivesItsAdler32) {
  // The low half is 1 plus the sum of the bytes: 1 + 919 = 920 = 0x0398.
  EXPECT_EQ(subset::internal::computeFrontendID("Wikipedia", 1), 0x11E60398);
  EXPECT_EQ(subset::internal::computeFrontendID("Wikipedia", 2), 0x11E60398) << "the seed is not used";
}

TEST(SubsetFrontendIDTest, WithoutJobPathTheIDIsRandomAndNonNegative) {
  const int64_t a = subset::internal::computeFrontendID("", 1);
  const int64_t b = subset::internal::computeFrontendID("", 2);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
}

}  // namespace
