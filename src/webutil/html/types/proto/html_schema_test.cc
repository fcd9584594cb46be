/*
 * Checks the safe-HTML wrapper schema both through descriptors and through the generated classes.
 * The first test registers the schema, finds its file in the generated pool and compares each
 * wrapper's single field with a table, then shows how a segment's one-of switches. The second
 * reads the scheme enumeration directly from its generated descriptor, so it needs no lookup by
 * file name.
 */
#include "webutil/html/types/proto/html_schema.h"

#include <gtest/gtest.h>

#include "core/schema/schema_names.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "webutil/html/types/proto/html.pb.h"

namespace webutil::html::types {
namespace {

TEST(HtmlTypesSchemaTest, WrappersAndTheirAnnotation) {
  InitHtmlTypesSchema();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "webutil/html/types/proto/html.proto");
  ASSERT_NE(file, nullptr);
  struct Case { const char* message; int number; };
  const Case cases[] = {{"SafeHtmlProto", 2}, {"SafeUrlProto", 3}, {"TrustedResourceUrlProto", 4},
                        {"SafeStyleProto", 5}, {"SafeScriptProto", 6}, {"SafeStyleSheetProto", 7}};
  for (const Case& c : cases) {
    const auto* message = file->FindMessageTypeByName(c.message);
    // A missing message stops the test here, before its fields are read through a null pointer.
    ASSERT_NE(message, nullptr) << c.message;
    // field(0) below is valid only if the wrapper has a field.
    ASSERT_EQ(message->field_count(), 1) << c.message;
    const auto* field = message->field(0);
    EXPECT_EQ(field->number(), c.number) << c.message;
    EXPECT_TRUE(field->name().starts_with("private_do_not_access_or_else_")) << c.message;
    // The semantic type is a custom option from the datapol schema, read here from the field's own
    // options.
    EXPECT_EQ(field->options().GetExtension(::datapol::semantic_type), ::datapol::ST_CONTENT_DEPENDENT);
  }
  SpliceableSafeHtmlProto spliceable;
  auto* segment = spliceable.add_segment();
  segment->set_placeholder_label("name");
  EXPECT_EQ(segment->value_case(), SpliceableSafeHtmlProto::Segment::kPlaceholderLabel);
  segment->mutable_safe_html()->set_private_do_not_access_or_else_safe_html_wrapped_value("<b>x</b>");
  // Reading the label after the switch gives its default, the empty text.
  EXPECT_EQ(segment->placeholder_label(), "");  // the one-of moved on
}

TEST(HtmlTypesSchemaTest, SchemeEnumeration) {
  EXPECT_EQ(CustomSafeUrlScheme_descriptor()->value_count(), 36);
  EXPECT_EQ(core::schema::EnumValueName(CustomSafeUrlScheme_descriptor(), 20), "ITMS");
  EXPECT_EQ(core::schema::EnumValueName(CustomSafeUrlScheme_descriptor(), 29), "CONTENT");
  // 36 has no declared name, so the text falls back to its digits.
  EXPECT_EQ(core::schema::EnumValueName(CustomSafeUrlScheme_descriptor(), 36), "36");
}

}  // namespace
}  // namespace webutil::html::types
