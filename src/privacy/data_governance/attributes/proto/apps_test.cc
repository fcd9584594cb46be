// The apps data attributes schema with the data-content file: registration,
// packed and expanded lists, closed enums, the deprecated extensions and
// aliases, and the option texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "core/schema/schema_names.h"
#include "privacy/data_governance/attributes/proto/apps.pb.h"
#include "privacy/data_governance/attributes/proto/apps_schema.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/pgraph/proto/attributes/data_content.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
namespace wt = security::wire_testing;
using attributes_testing::kPackage;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;

// Checks the apps attributes schema through its descriptors and its wire bytes. The first test
// registers the schema and verifies imports, type counts, extensions, packing and reserved
// numbers. The others cover exact encodings in both directions, enum aliases, and tables of
// expected option texts looked up by name in the generated descriptor pool. Only the first test
// calls the registration function; the others reach the schema through generated types and the
// pool.
TEST(AppsSchemaTest, RegisteredWithItsTypesAndExtensions) {
  InitAppsSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* content = pool->FindFileByName("privacy/pgraph/proto/attributes/data_content.proto");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->dependency_count(), 0);
  EXPECT_EQ(content->enum_type_count(), 1);
  EXPECT_EQ(content->message_type_count(), 0);

  const auto* file = pool->FindFileByName("privacy/data_governance/attributes/proto/apps.proto");
  ASSERT_NE(file, nullptr);
  // Import order is part of the expectation. The count is asserted first because the next lines
  // index the dependencies.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "privacy/data_governance/attributes/proto/classification.proto");
  EXPECT_EQ(file->dependency(1)->name(), "privacy/pgraph/proto/attributes/data_content.proto");
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
  // The two vectors are shared by all top-level messages, so the totals below, 11 messages and 8
  // enums, cover the whole file.
  for (int i = 0; i < file->message_type_count(); ++i) {
    attributes_testing::CollectTypes(file->message_type(i), messages, enums);
  }
  EXPECT_EQ(messages.size(), 11u);
  EXPECT_EQ(enums.size(), 8u);

  const auto* data_type = Apps::DataType::descriptor();
  ASSERT_EQ(data_type->extension_range_count(), 1);
  EXPECT_EQ(data_type->extension_range(0)->start, 100);
  // The end of a message's extension range is exclusive. 536870912 is 2 to the power 29, so the
  // range runs to 536870911, the highest field number protobuf allows.
  EXPECT_EQ(data_type->extension_range(0)->end, 536870912);
  // Both extensions extend the same message but are declared inside other messages, which is why
  // their full names end in AppsCommon.data and Trelby.data.
  const struct {
    int number;
    const char* full_name;
  } kExtensions[] = {{100, "privacy.data_governance.attributes.AppsCommon.data"},
                     {101, "privacy.data_governance.attributes.Trelby.data"}};
  for (const auto& e : kExtensions) {
    // The lookup needs the extended message as well as the number, because extension numbers are
    // unique only within one message. It returns null when no such extension is registered.
    const auto* ext = pool->FindExtensionByNumber(data_type, e.number);
    ASSERT_NE(ext, nullptr) << e.number;
    EXPECT_EQ(ext->full_name(), e.full_name);
    EXPECT_TRUE(ext->options().deprecated());
    EXPECT_TRUE(ext->options().GetExtension(cls::field_deprecated_as_an_error));
    // HasExtension tells an option that was never set from one set to an empty text; here the
    // message must be absent altogether.
    EXPECT_FALSE(ext->options().HasExtension(cls::field_deprecated_message));
  }

  // Packing decides which form is written: one length-prefixed run for packed lists, a tag before
  // each value for the rest. Changing it would alter the stored bytes, so both kinds are pinned
  // here and the encoding test shows the result.
  EXPECT_TRUE(AppsCommon::descriptor()->FindFieldByName("resource_level_scope")->is_packed());
  EXPECT_TRUE(AppsCommon::descriptor()->FindFieldByName("resource_status")->is_packed());
  EXPECT_FALSE(AppsCommon::descriptor()->FindFieldByName("content")->is_packed());
  EXPECT_FALSE(Apps::Data::descriptor()->FindFieldByName("product")->is_packed());
  const auto* scope = AppsCommon::ResourceLevelScope_descriptor();
  // For messages the end of a reserved range is exclusive, but for enums it is inclusive, so the
  // inner loop needs <=. Using < would lose the last number of each range. Flattening gives 1 and
  // 2 whether they are declared as one range or two.
  std::vector<int> reserved;  // enum ranges include their end
  for (int i = 0; i < scope->reserved_range_count(); ++i) {
    for (int n = scope->reserved_range(i)->start; n <= scope->reserved_range(i)->end; ++n) reserved.push_back(n);
  }
  EXPECT_EQ(reserved, (std::vector<int>{1, 2}));
}

TEST(AppsSchemaTest, Encodings) {
  AppsCommon common;
  common.add_content(AppsCommon::CONTENT_TYPE_OTHER);
  common.add_content(AppsCommon::CONTENT_EMAIL);
  common.add_resource_status(AppsCommon::MARNIVEL_EXEMPTED_RESOURCE);
  common.add_resource_status(AppsCommon::MARNIVEL_SQL_TRANSLATOR_COMPUTED);
  // The field has presence, so an explicit false makes policy_test non-empty and has to survive
  // the round trip.
  common.mutable_policy_test()->set_data_regions(false);
  AppsCommon::DataRegionsDataClassScopeOverride scope_override;
  scope_override.set_contains_phase1_in_scope_data_class(pgraph::attributes::DATA_CONTENT_UNDEFINED);
  // In the first row 08 01 08 02 is content, expanded, with a tag before each value. 2A 02 01 02
  // is field 5, packed, with two bytes of values. 32 02 08 00 is field 6, a two-byte message whose
  // field 1 is false. The second row shows that an undefined enum value is also written once it
  // has been set.
  wt::ExpectEncodings({
      {"content, status and policy test", common, "08 01 08 02 2A 02 01 02 32 02 08 00"},
      {"override undefined", scope_override, "08 00"},
  });
  AppsCommon back;
  ASSERT_TRUE(wt::ParsePartial("08 01 08 02 2A 02 01 02 32 02 08 00", back));
  // Both checks are needed: a missing field would read as false too, so only the presence bit
  // shows that the value came from the wire.
  EXPECT_TRUE(back.policy_test().has_data_regions());
  EXPECT_FALSE(back.policy_test().data_regions());
  AppsCommon::DataRegionsDataClassScopeOverride override_back;
  ASSERT_TRUE(wt::ParsePartial("08 00", override_back));
  EXPECT_TRUE(override_back.has_contains_phase1_in_scope_data_class());

  // Either form reads into either field.
  ASSERT_TRUE(wt::ParsePartial("0A 02 01 02 28 01 28 02", back));
  EXPECT_EQ(std::vector<int>(back.content().begin(), back.content().end()), (std::vector<int>{1, 2}));
  EXPECT_EQ(std::vector<int>(back.resource_status().begin(), back.resource_status().end()), (std::vector<int>{1, 2}));
  EXPECT_EQ(wt::Encode(back), "08 01 08 02 2A 02 01 02");

  // 1 is a reserved number of a closed enum: the field stays empty and the
  // number is written back, in the expanded form from the unknown fields.
  for (const char* bytes : {"20 01", "22 01 01"}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(wt::ParsePartial(bytes, back));
    EXPECT_EQ(back.resource_level_scope_size(), 0);
    EXPECT_EQ(wt::Encode(back), "20 01");
  }

  // The extension and field 1 are independent fields of one record.
  Apps::DataType data_type;
  data_type.mutable_apps_common();
  const auto* ext100 = DescriptorPool::generated_pool()->FindExtensionByNumber(Apps::DataType::descriptor(), 100);
  ASSERT_NE(ext100, nullptr);
  // The extension is created through reflection, using the descriptor found by number. The
  // returned pointer is owned by data_type, so ignoring it leaks nothing.
  data_type.GetReflection()->MutableMessage(&data_type, ext100);
  // 0A 00 is field 1 with length 0. A2 06 is the tag of field 100: 34 + 6 * 128 = 802 = 100 * 8 +
  // 2, followed by length 0.
  EXPECT_EQ(wt::Encode(data_type), "0A 00 A2 06 00");
  Apps::DataType type_back;
  ASSERT_TRUE(wt::ParsePartial("0A 00 A2 06 00", type_back));
  EXPECT_TRUE(type_back.has_apps_common());
  EXPECT_TRUE(type_back.GetReflection()->HasField(type_back, ext100));
  // No unknown fields means the parser recognised number 100 as a registered extension. Otherwise
  // the bytes would still survive a round trip, but the record would not count as having the
  // extension.
  EXPECT_EQ(type_back.GetReflection()->GetUnknownFields(type_back).field_count(), 0);
  // Clearing field 1 leaves the extension in place. The parse below shows the reverse: the
  // extension alone does not make apps_common present.
  type_back.clear_apps_common();
  EXPECT_TRUE(type_back.GetReflection()->HasField(type_back, ext100));
  EXPECT_EQ(wt::Encode(type_back), "A2 06 00");
  ASSERT_TRUE(wt::ParsePartial("A2 06 00", type_back));
  EXPECT_FALSE(type_back.has_apps_common());
}

TEST(AppsSchemaTest, DataClassAliases) {
  const auto* data_class = AppsCommon::DataClass_descriptor();
  // value_count counts names, not distinct numbers, so the three aliases are included in the 18.
  EXPECT_EQ(data_class->value_count(), 18);
  EXPECT_TRUE(data_class->options().allow_alias());
  // Two names share the number 9. The name declared first is the one reported, so the order of the
  // declarations matters.
  EXPECT_EQ(core::schema::EnumValueName(data_class, 9), "DATA_CLASS_INTERACTION_EVENTS_AND_SUMMARIES");
  // Each row gives an old name, the number it shares and the current name that must stand directly
  // before it. Swapping the two in the schema would make the old name the one printed for that
  // number.
  const struct {
    const char* alias;
    int number;
    const char* follows;
  } kAliases[] = {{"DATA_CLASS_TRAFFIC_DATA", 4, "DATA_CLASS_SENSITIVE_EVENTS"},
                  {"DATA_CLASS_ENTITY_RELATIONSHIPS", 5, "DATA_CLASS_USER_TO_USER_GRAPH"},
                  {"DATA_CLASS_INTERACTION_DATA", 9, "DATA_CLASS_INTERACTION_EVENTS_AND_SUMMARIES"}};
  int deprecated = 0;
  // Each deprecated flag adds 1, so the total of 3 shows that no value outside the alias table is
  // deprecated.
  for (int i = 0; i < data_class->value_count(); ++i) deprecated += data_class->value(i)->options().deprecated();
  EXPECT_EQ(deprecated, 3);
  for (const auto& a : kAliases) {
    SCOPED_TRACE(a.alias);
    const auto* value = data_class->FindValueByName(a.alias);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->options().deprecated());
    // Guards the lookup at index - 1 below: an alias in first place would have nothing before it.
    ASSERT_GT(value->index(), 0);
    EXPECT_EQ(data_class->value(value->index() - 1)->name(), a.follows);
    EXPECT_EQ(core::schema::EnumValueName(data_class, a.number), a.follows);
    AppsCommon::DeskoraClass parsed;
    // Text written with the old name must still parse. Only the number is stored, so
    // DATA_CLASS_TRAFFIC_DATA comes back as 4, the same as its successor.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string("data_class: ") + a.alias, &parsed));
    EXPECT_EQ(static_cast<int>(parsed.data_class()), a.number);
  }
}

TEST(AppsSchemaTest, Labels) {
  // An empty label means that the option must be absent. The same value name can differ between
  // enums: CONTENT_TYPE_OTHER has a label in AppsCommon but none in Trelby.
  const struct {
    const char* enum_name;
    const char* value;
    const char* label;  // "": no label
  } kValues[] = {
      {"Apps.Product", "UNKNOWN_APP", ""},
      {"Apps.Product", "OTHER_APP", "Other App"},
      {"Apps.Product", "TRELBY", "Trelby"},
      {"AppsCommon.ContentType", "CONTENT_TYPE_OTHER", "Content Type Other"},
      {"AppsCommon.ContentType", "CONTENT_EMAIL", "Content Email"},
      {"AppsCommon.MetadataType", "METADATA_TYPE_OTHER", "Metadata Type Other"},
      {"AppsCommon.MetadataType", "METADATA_EMAIL", "Metadata Email"},
      {"AppsCommon.MetadataType", "ALDUNE_ID", "Aldune Id"},
      {"AppsCommon.DataClass", "DATA_CLASS_UNKNOWN", ""},
      {"AppsCommon.DataClass", "DATA_CLASS_PRIMARY_CONTENT", "Primary Content"},
      {"AppsCommon.DataClass", "DATA_CLASS_TRANSFORMED_PRIMARY_CONTENT", "Transformed Primary Content"},
      {"AppsCommon.DataClass", "DATA_CLASS_CONTENT_DESCRIPTORS", "Content Descriptors"},
      {"AppsCommon.DataClass", "DATA_CLASS_SENSITIVE_EVENTS", "Sensitive Events"},
      {"AppsCommon.DataClass", "DATA_CLASS_TRAFFIC_DATA", "Sensitive Events (formerly Traffic Data)"},
      {"AppsCommon.DataClass", "DATA_CLASS_USER_TO_USER_GRAPH", "Entity Participants And Social Graph"},
      {"AppsCommon.DataClass", "DATA_CLASS_ENTITY_RELATIONSHIPS",
       "User to User Graph (formerly Entity Participants, Permissions, And Social Graph)"},
      {"AppsCommon.DataClass", "DATA_CLASS_PERMISSIONS_AND_MEMBERSHIPS", "Permissions And Memberships"},
      {"AppsCommon.DataClass", "DATA_CLASS_COMPLEX_ADMIN_POLICIES", "Complex Admin Policies"},
      {"AppsCommon.DataClass", "DATA_CLASS_COMPLEX_USER_SETTINGS", "Complex User Settings"},
      {"AppsCommon.DataClass", "DATA_CLASS_METADATA", "Metadata"},
      {"AppsCommon.DataClass", "DATA_CLASS_INTERACTION_EVENTS_AND_SUMMARIES", "Interaction Events and Summaries"},
      {"AppsCommon.DataClass", "DATA_CLASS_INTERACTION_DATA",
       "Interaction Events and Summaries (formerly Interaction Data)"},
      {"AppsCommon.DataClass", "DATA_CLASS_IDENTITIES", "Identities"},
      {"AppsCommon.DataClass", "DATA_CLASS_NON_IDENTIFIABLE_DERIVED_DATA", "Non-identifiable derived data"},
      {"AppsCommon.DataClass", "DATA_CLASS_SIMPLE_SETTINGS", "Simple Settings"},
      {"AppsCommon.DataClass", "DATA_CLASS_SYSTEM_DATA", "System Data"},
      {"AppsCommon.ResourceLevelScope", "MARNIVEL_USERS_RESOURCE", "Marnivel Users Data Resource"},
      {"AppsCommon.ResourceLevelScope", "NON_MARNIVEL_USERS_RESOURCE", "Non Marnivel Users Resource"},
      {"AppsCommon.ResourceStatus", "MARNIVEL_EXEMPTED_RESOURCE", "Marnivel Exempted Resource"},
      {"AppsCommon.ResourceStatus", "MARNIVEL_SQL_TRANSLATOR_COMPUTED", "Marnivel SQL Translator Computed"},
      {"AppsCommon.ResourceStatus", "MARNIVEL_SQL_TRANSLATOR_DETERMINED_OUT_OF_SCOPE",
       "Marnivel SQL Translator Determined Out of Scope"},
      {"Trelby.ContentType", "CONTENT_TYPE_OTHER", ""},
      {"Trelby.ContentType", "HISTORY_RECORD", "History Record"},
      {"Trelby.ContentType", "LABEL", "Label"},
      {"Trelby.ContentType", "MESSAGE", "Message"},
      {"Trelby.ContentType", "FILTER", "Filter"},
      {"Trelby.ContentType", "ATTACHMENT", "Attachment"},
      {"Trelby.ContentType", "THREAD", "Thread"},
      {"Trelby.MetadataType", "METADATA_TYPE_OTHER", ""},
      {"Trelby.MetadataType", "HISTORY_ID", "History Id"},
      {"Trelby.MetadataType", "LABEL_ID", "Label Id"},
      {"Trelby.MetadataType", "MESSAGE_ID", "Message Id"},
      {"Trelby.MetadataType", "FILTER_ID", "Filter Id"},
      {"Trelby.MetadataType", "ATTACHMENT_ID", "Attachment Id"},
      {"Trelby.MetadataType", "THREAD_ID", "Thread Id"},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.value);
    // The pool expects a fully qualified name. The prefix is joined without a separator, so it has
    // to end with the dot itself.
    const EnumDescriptor* type = pool->FindEnumTypeByName(std::string(kPackage) + c.enum_name);
    ASSERT_NE(type, nullptr);
    const auto* value = type->FindValueByName(c.value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->options().GetExtension(cls::label), c.label);
    // The first character decides what is expected: a non-empty label must be set, an empty one
    // must not be set at all. The comparison above cannot tell these apart, because an unset label
    // reads as empty too.
    EXPECT_EQ(value->options().HasExtension(cls::label), *c.label != '\0');
  }
  // Values 3 to 6 of Product carry a label of our own; every DataClass,
  // ResourceLevelScope and ResourceStatus value but 0 a description.
  for (int n = 3; n <= 6; ++n) {
    EXPECT_FALSE(Apps::Product_descriptor()->FindValueByNumber(n)->options().GetExtension(cls::label).empty());
  }
  for (const auto* type : {AppsCommon::DataClass_descriptor(), AppsCommon::ResourceLevelScope_descriptor(),
                           AppsCommon::ResourceStatus_descriptor()}) {
    EXPECT_EQ(type->value(0)->options().ByteSizeLong(), 0u) << type->name();
    // Going by index copes with gaps in the numbering, such as the reserved 1 and 2 of
    // ResourceLevelScope. Index 0 is the first declared value and must have no options.
    for (int i = 1; i < type->value_count(); ++i) {
      EXPECT_FALSE(type->value(i)->options().GetExtension(cls::description).empty()) << type->value(i)->name();
    }
  }

  // Label texts are compared exactly, descriptions only need to exist, and go_link says whether a
  // link option must be set or absent.
  const struct {
    const char* message;
    const char* field;
    const char* label;
    bool go_link;
  } kFields[] = {
      {"Apps.Process.DataLocationTransformation", "excludes_data_located_entities", "Excludes Data Located Entities",
       false},
      {"Apps.Process.DataLocationTransformation", "cross_region_move_allowed", "Cross Region Move Allowed", false},
      {"AppsCommon", "resource_level_scope", "Resource Property", false},
      {"AppsCommon", "resource_status", "Resource Status", false},
      {"AppsCommon", "data_regions_data_class_scope_override", "Override of Deskora Data Regions Data Class scope.",
       true},
      {"AppsCommon.DeskoraClass", "data_class", "Data Class", true},
      {"AppsCommon.PolicyTest", "data_regions", "Data Regions Policy Test", true},
      {"AppsCommon.DataRegionsDataClassScopeOverride", "contains_phase1_in_scope_data_class",
       "Override of Phase 1 Deskora Data Regions Data Class scope.", true},
  };
  for (const auto& c : kFields) {
    SCOPED_TRACE(c.field);
    const auto* type = pool->FindMessageTypeByName(std::string(kPackage) + c.message);
    ASSERT_NE(type, nullptr);
    const auto* field = type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->options().GetExtension(cls::field_label), c.label);
    EXPECT_FALSE(field->options().GetExtension(cls::field_description).empty());
    EXPECT_EQ(field->options().HasExtension(cls::field_go_link), c.go_link);
  }
  // In contrast to the fields above, content has no options of any kind, so even an added label
  // would fail here.
  EXPECT_EQ(AppsCommon::descriptor()->FindFieldByName("content")->options().ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace privacy::data_governance::attributes
