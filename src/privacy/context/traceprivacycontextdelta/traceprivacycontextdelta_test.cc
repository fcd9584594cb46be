// The delta record: written on channel 31 of a traced span, never built for an
// untraced one.
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"

#include <gtest/gtest.h>

#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace traceprivacycontextdelta {
namespace {

TEST(TraceDeltaTest, WrittenOnlyForTracedSpans) {
  trace_testing::StartProcess(InitTraceprivacycontextdelta);
  int fills = 0;
  const auto filler = [&](Delta& record) {
    ++fills;
    record.set_product_id(7);
  };
  TraceDelta(nullptr, Delta::SET_ORIGIN_PRODUCT_ID, filler);
  trace::Span untraced;
  untraced.Mask = trace::MaskForced;
  TraceDelta(&untraced, Delta::SET_ORIGIN_PRODUCT_ID, filler);
  EXPECT_EQ(fills, 0);
  EXPECT_TRUE(trace_testing::Filled(untraced, 31).empty());

  trace::Span speculative;
  speculative.Mask = 0x8000;
  TraceDelta(&speculative, Delta::DEFAULT_ORIGIN_PRODUCT_ID, filler);
  EXPECT_EQ(fills, 1);
  const auto sets = trace_testing::Filled(speculative, 31);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_TRUE(sets[0].HasExtension(Delta::message_set_extension));
  wrapper_testing::ExpectText(sets[0].GetExtension(Delta::message_set_extension),
                              "language: LANGUAGE_THREE action: DEFAULT_ORIGIN_PRODUCT_ID product_id: 7");
}

}  // namespace
}  // namespace traceprivacycontextdelta
