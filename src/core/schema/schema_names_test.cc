/*
 * Checks the text helpers against a sample schema, covering names, the digits used for unknown
 * numbers and unset oneofs. Descriptors are looked up by name and asserted before use, since a
 * null one would crash the checks after it.
 */
#include "core/schema/schema_names.h"

#include <gtest/gtest.h>

#include "sample/sample.pb.h"

namespace core::schema {
namespace {

TEST(EnumValueNameTest, FirstDeclaredNameOrDigits) {
  struct Case { int number; const char* want; };
  // ALIASED and ALSO_ONE share 1: the first declared name wins.
  const Case cases[] = {{0, "COLOR_UNSPECIFIED"}, {1, "ALIASED"}, {2, "BLUE"}, {7, "7"}, {-3, "-3"}};
  for (const Case& c : cases) {
    EXPECT_EQ(EnumValueName(sample::Color_descriptor(), c.number), c.want) << c.number;
  }
  // The template overload finds the descriptor from the enum type alone.
  EXPECT_EQ(EnumValueName(sample::BLUE), "BLUE");
  EXPECT_EQ(sample::Color_Name(static_cast<sample::Color>(7)), "");  // why the helper exists
}

TEST(OneofCaseNameTest, NotSetFieldNameOrDigits) {
  const auto* oneof = sample::Parameter::descriptor()->FindOneofByName("kind");
  ASSERT_NE(oneof, nullptr);
  EXPECT_EQ(OneofCaseName(oneof, 0), "not set");
  // 2 is the field's number, not its position in the oneof; 5 belongs to no member, so its digits
  // come back.
  EXPECT_EQ(OneofCaseName(oneof, 2), "int64_value");
  EXPECT_EQ(OneofCaseName(oneof, 5), "5");

  sample::Parameter p;
  EXPECT_EQ(OneofCaseName(p, oneof), "not set");
  p.set_string_value("x");
  EXPECT_EQ(OneofCaseName(p, oneof), "string_value");
}

// Lookups by name work only if the generated file registered itself at startup.
TEST(SampleSchemaTest, RegisteredInThePool) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("sample/sample.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "sample");
  EXPECT_NE(pool->FindMessageTypeByName("sample.Parameter"), nullptr);
}

}  // namespace
}  // namespace core::schema
