// Identifiers drawn from a fake random source of distinct values.
#include "privacy/context/privacycontextid/privacycontextid.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/random.h"
#include "privacy/context/proto/privacy_context_id.pb.h"

namespace privacycontextid {
namespace {

TEST(PrivacyContextIdNew, TwoDrawsPerIdentifierInOrder) {
  auto fake = core::RandomOp().ScopedReplace([n = uint64_t{0x1111}]() mutable { return n++; });
  const privacy::context::PrivacyContextId first = New();
  const privacy::context::PrivacyContextId second = New();
  EXPECT_EQ(first.rand_lo(), 0x1111u);
  EXPECT_EQ(first.rand_hi(), 0x1112u);
  EXPECT_EQ(second.rand_lo(), 0x1113u);
  EXPECT_EQ(second.rand_hi(), 0x1114u);
  EXPECT_NE(first.SerializeAsString(), second.SerializeAsString());
  for (const auto* id : {&first, &second}) {
    EXPECT_TRUE(id->has_rand_lo());
    EXPECT_TRUE(id->has_rand_hi());
    // quarter_hours_since_epoch is deprecated: its presence is read through
    // reflection, which warns about nothing.
    const auto* quarterHours = id->GetDescriptor()->FindFieldByName("quarter_hours_since_epoch");
    ASSERT_NE(quarterHours, nullptr);
    EXPECT_FALSE(id->GetReflection()->HasField(*id, quarterHours));
  }
}

}  // namespace
}  // namespace privacycontextid
