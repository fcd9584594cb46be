/*
 * Checks that error handles keep their text, identity and concrete type through wrapping, and that
 * Result holds either a value or an error. The chains are built with Errorf, so the formatter's %w
 * and %v are exercised together with the walks of Is and As.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/result.h"

namespace core {
namespace {

// Leaves Unwrap at its default, so a chain that reaches it ends here.
struct CodedError : ErrorRep {
  explicit CodedError(int c) : code(c) {}
  std::string Message() const override { return "coded " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, NilAndMessage) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.ok());
  EXPECT_EQ(nil.Message(), "<nil>");
  Error e = New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "boom");
}

TEST(ErrorTest, WrapChainKeepsIdentityAndType) {
  const Error sentinel = New("sentinel");
  const Error typed(std::make_shared<CodedError>(6));
  Error a = Errorf("creating bucket %q: %w", "b", typed);
  Error b = Errorf("step: %w", a);
  EXPECT_EQ(b.Message(), "step: creating bucket \"b\": coded 6");
  EXPECT_TRUE(Is(b, typed));
  EXPECT_FALSE(Is(b, sentinel));
  ASSERT_NE(As<CodedError>(b), nullptr);
  EXPECT_EQ(As<CodedError>(b)->code, 6);
  // New builds another concrete type, so the cast in As fails and the walk runs out.
  EXPECT_EQ(As<CodedError>(New("plain")), nullptr);
  // %v keeps the text but not the cause.
  EXPECT_FALSE(Is(Errorf("x: %v", typed), typed));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  Result<int> bad = New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "no");
}

}  // namespace
}  // namespace core
