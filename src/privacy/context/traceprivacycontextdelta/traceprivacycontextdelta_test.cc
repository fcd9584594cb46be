// The delta record: written on channel 31 of a traced span, never built for an
// untraced one.
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"

#include <gtest/gtest.h>

#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace traceprivacycontextdelta {
namespace {

// Uses one counting filler for a null span, an untraced span and a traced one, so the count shows
// exactly which calls built a record.
TEST(TraceDeltaTest, WrittenOnlyForTracedSpans) {
  trace_testing::StartProcess(InitTraceprivacycontextdelta);
  int fills = 0;
  const auto filler = [&](Delta& record) {
    ++fills;
    record.set_product_id(7);
  };
  TraceDelta(nullptr, Delta::SET_ORIGIN_PRODUCT_ID, filler);
  trace::Span untraced;
  // A non-zero mask that lacks both traced bits, which shows that the mask is tested by bits and
  // not just for being non-zero.
  untraced.Mask = trace::MaskForced;
  TraceDelta(&untraced, Delta::SET_ORIGIN_PRODUCT_ID, filler);
  // Still 0 after two calls: the early return comes before the filler is run.
  EXPECT_EQ(fills, 0);
  EXPECT_TRUE(trace_testing::Filled(untraced, 31).empty());

  trace::Span speculative;
  // Bit 15 alone, without regular tracing.
  speculative.Mask = 0x8000;
  TraceDelta(&speculative, Delta::DEFAULT_ORIGIN_PRODUCT_ID, filler);
  EXPECT_EQ(fills, 1);
  const auto sets = trace_testing::Filled(speculative, 31);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_TRUE(sets[0].HasExtension(Delta::message_set_extension));
  // The filler set only product_id; language and action come from TraceDelta itself.
  wrapper_testing::ExpectText(sets[0].GetExtension(Delta::message_set_extension),
                              "language: LANGUAGE_THREE action: DEFAULT_ORIGIN_PRODUCT_ID product_id: 7");
}

// Regular tracing (bit 0) and speculative collection (bit 15) each count;
// forced or skeletal tracing alone does not.
TEST(TraceDeltaTest, TracedByEitherOfTheTwoBits) {
  trace_testing::StartProcess(InitTraceprivacycontextdelta);
  const struct {
    trace::Mask mask;
    bool written;
  } kRows[] = {
      {0x0001, true}, {0x8000, true}, {0x8001, true}, {0x0003, true},
      {0x0000, false}, {0x0002, false}, {0x0010, false}, {0x7ffe, false},
  };
  // 0x7ffe sets every bit from 1 to 14 and still writes nothing, while 0x0003 writes because bit 0
  // is among its bits.
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << "mask " << row.mask);
    int fills = 0;
    trace::Span span;
    // A fresh span per row keeps entries of one mask from being counted for the next.
    span.Mask = row.mask;
    TraceDelta(&span, Delta::DEFAULT_SEMANTIC_PURPOSE, [&](Delta&) { ++fills; });
    EXPECT_EQ(fills, row.written ? 1 : 0);
    EXPECT_EQ(trace_testing::Filled(span, 31).size(), row.written ? 1u : 0u);
    // Channel 0 stays empty even when the record is written, so it goes to channel 31 alone.
    EXPECT_TRUE(trace_testing::Filled(span, 0).empty());
  }
}

}  // namespace
}  // namespace traceprivacycontextdelta
