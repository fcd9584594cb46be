// The compliance policy context: registration with its options, presence of
// each fact, closed enums that keep unnamed numbers among the unknown fields,
// and encoding in field-number order.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "privacy/context/proto/compliance_policy_context.pb.h"
#include "privacy/context/proto/compliance_policy_context_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using Mappings = CompliancePolicyContext::AlduneMappings;
using Attribution = CompliancePolicyContext::AttributionInfoPolicyContext;

TEST(CompliancePolicyContextSchemaTest, RegisteredWithOptionsInDeclarationOrder) {
  // Each test makes this call for itself, so none depends on another having run first. In one
  // process it is therefore made several times and has to tolerate that.
  InitCompliancePolicyContextSchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/compliance_policy_context.proto");
  ASSERT_NE(file, nullptr);
  // Compares the whole list, so an added import fails here as well as a missing one.
  EXPECT_EQ(wt::Imports(file),
            std::vector<std::string>{"storage/datapol/annotations/proto/semantic_annotations.proto"});
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  // Must stop the test on a mismatch, because message_type(0) is not valid for a file without
  // messages.
  ASSERT_EQ(file->message_type_count(), 1);
  const auto* root = file->message_type(0);
  EXPECT_EQ(root->nested_type_count(), 2);
  EXPECT_EQ(Attribution::descriptor()->enum_type_count(), 4);
  EXPECT_EQ(root->FindFieldByNumber(1)->json_name(), "alduneMappings");

  EXPECT_EQ(wt::DeclaredNumbers(Mappings::descriptor()), (std::vector<int>{1, 2, 3, 4, 5}));
  // Declaration order, not numeric order: field 5 is declared between 2 and 3. Encoding does not
  // follow this order, as the last check in this file shows.
  EXPECT_EQ(wt::DeclaredNumbers(Attribution::descriptor()), (std::vector<int>{1, 2, 5, 3, 4}));
  EXPECT_EQ(Attribution::descriptor()->FindFieldByNumber(5)->json_name(), "sourceAttributionDisplayPreference");
  for (const auto* type : {Mappings::descriptor(), Attribution::descriptor()}) {
    for (int i = 0; i < type->field_count(); ++i) {
      const auto* field = type->field(i);
      SCOPED_TRACE(field->full_name());
      // Repeated fields have no presence, so this also requires every field of both types to be
      // singular.
      EXPECT_TRUE(field->has_presence());
      const bool aldune = field->name() == "aldune_id";
      // Compared with a bool rather than only expected true, so the annotation must be on
      // aldune_id and on no other field of the two types.
      EXPECT_EQ(field->options().HasExtension(datapol::semantic_type), aldune);
      if (aldune) {
        EXPECT_EQ(field->options().GetExtension(datapol::semantic_type), datapol::ST_ALDUNE_ID);
      }
      // Works the same way in both directions: the one named field must be deprecated and the
      // others must not be.
      EXPECT_EQ(field->options().deprecated(), field->name() == "sorvin_service_human_attribution_mask");
    }
  }

  const struct {
    const google::protobuf::EnumDescriptor* type;
    bool details;
  } kEnums[] = {
      {Attribution::AttributionType_descriptor(), false},
      {Attribution::AttributionDisplayPreference_descriptor(), false},
      {Attribution::AttributionVisibilityScope_descriptor(), true},
      {Attribution::AttributionVisibilityScopeOverride_descriptor(), true},
  };
  for (const auto& row : kEnums) {
    SCOPED_TRACE(row.type->name());
    // Ends the test on a mismatch. Without the option, GetExtension would return an empty default,
    // and the failure would show up as a wrong annotation count instead.
    ASSERT_EQ(row.type->options().HasExtension(datapol::enum_details), row.details);
    if (!row.details) continue;
    const auto& annotations = row.type->options().GetExtension(datapol::enum_details).annotations();
    ASSERT_EQ(annotations.semantic_type_size(), 1);
    EXPECT_EQ(annotations.semantic_type(0), datapol::ST_STRUCTURED_ADMIN_SETTING);
  }
}

TEST(CompliancePolicyContextSchemaTest, EnumValueNames) {
  InitCompliancePolicyContextSchema();
  // A name's position in its list is also its expected number, so a new enum value has to be added
  // at the matching index.
  const struct {
    const google::protobuf::EnumDescriptor* type;
    std::vector<std::string> names;
  } kEnums[] = {
      {Attribution::AttributionType_descriptor(),
       {"ATTRIBUTION_TYPE_UNSPECIFIED", "ATTRIBUTION_TYPE_HUMAN", "ATTRIBUTION_TYPE_AGENT",
        "ATTRIBUTION_TYPE_HUMAN_IN_THE_LOOP"}},
      {Attribution::AttributionDisplayPreference_descriptor(),
       {"ATTRIBUTION_DISPLAY_PREFERENCE_UNSPECIFIED", "ATTRIBUTION_DISPLAY_PREFERENCE_NO_OVERRIDE",
        "ATTRIBUTION_DISPLAY_PREFERENCE_ENABLED", "ATTRIBUTION_DISPLAY_PREFERENCE_DISABLED"}},
      {Attribution::AttributionVisibilityScope_descriptor(),
       {"ATTRIBUTION_VISIBILITY_SCOPE_UNSPECIFIED", "ATTRIBUTION_VISIBILITY_SCOPE_HIDDEN",
        "ATTRIBUTION_VISIBILITY_SCOPE_IN_DOMAIN", "ATTRIBUTION_VISIBILITY_SCOPE_OUT_OF_DOMAIN",
        "ATTRIBUTION_VISIBILITY_SCOPE_IN_DOMAIN_AND_OUT_OF_DOMAIN"}},
      {Attribution::AttributionVisibilityScopeOverride_descriptor(),
       {"ATTRIBUTION_VISIBILITY_SCOPE_OVERRIDE_UNSPECIFIED", "ATTRIBUTION_VISIBILITY_SCOPE_OVERRIDE_NONE",
        "ATTRIBUTION_VISIBILITY_SCOPE_OVERRIDE_IN_DOMAIN", "ATTRIBUTION_VISIBILITY_SCOPE_OVERRIDE_OUT_OF_DOMAIN",
        "ATTRIBUTION_VISIBILITY_SCOPE_OVERRIDE_IN_DOMAIN_AND_OUT_OF_DOMAIN"}},
  };
  for (const auto& row : kEnums) {
    SCOPED_TRACE(row.type->name());
    // Guards the loop below, which indexes names by the enum's value count and would read past the
    // end of a shorter list.
    ASSERT_EQ(row.type->value_count(), static_cast<int>(row.names.size()));
    for (int i = 0; i < row.type->value_count(); ++i) {
      // value(i) goes by declaration index. Requiring the number to equal it means values are
      // declared from 0 upwards without gaps, which lets the next line use i as a number.
      EXPECT_EQ(row.type->value(i)->number(), i);
      EXPECT_EQ(core::schema::EnumValueName(row.type, i), row.names[i]);
    }
    // The longest of these enums ends at 4, so 7 has no name in any of them and comes back as
    // decimal text.
    EXPECT_EQ(core::schema::EnumValueName(row.type, 7), "7");
  }
}

TEST(CompliancePolicyContextSchemaTest, PresenceOfEachFact) {
  InitCompliancePolicyContextSchema();
  CompliancePolicyContext cleared;
  Mappings* entry = cleared.add_aldune_mappings();
  entry->set_aldune_id(5);
  entry->set_actor_context_key(4);
  // Clearing removes the field rather than setting it to 0. Only field 4 is written: 0A is field 1
  // with a length, 02 the length, 20 the tag of field 4, and 04 its value.
  entry->clear_aldune_id();
  CompliancePolicyContext unauthenticated;
  // A false that was set is still written, as 18 00, because the field tracks presence.
  unauthenticated.add_aldune_mappings()->set_is_authenticated_user(false);
  CompliancePolicyContext negative;
  // A negative number is sign-extended to 64 bits and takes ten varint bytes, nine FF and a final
  // 01. With the tag 10 that makes eleven, hence the length 0B.
  negative.add_aldune_mappings()->set_sorvin_service_status(-1);
  CompliancePolicyContext twice;
  twice.add_aldune_mappings()->set_aldune_id(3);
  twice.mutable_aldune_mappings(0)->set_sorvin_service_status(1);
  // Entries are not keyed by id: a second one with id 3 stays separate and keeps its own status.
  twice.add_aldune_mappings()->set_aldune_id(3);
  twice.mutable_aldune_mappings(1)->set_sorvin_service_status(2);
  wt::ExpectEncodings({
      {"aldune id cleared", cleared, "0A 02 20 04"},
      {"present false", unauthenticated, "0A 02 18 00"},
      {"minus one", negative, "0A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
      {"same id twice", twice, "0A 04 08 03 10 01 0A 04 08 03 10 02"},
  });

  CompliancePolicyContext back;
  ASSERT_TRUE(wt::ParsePartial("0A 02 20 04", back));
  EXPECT_FALSE(back.aldune_mappings(0).has_aldune_id());
  // An absent field reads as its default, so 0 alone cannot tell "unset" from "set to 0".
  EXPECT_EQ(back.aldune_mappings(0).aldune_id(), 0);
  EXPECT_EQ(back.aldune_mappings(0).actor_context_key(), 4);
  // The second entry, 0A 00, has length zero and still counts as an entry. Both entries read as
  // false below, and only the has_ call separates the false that was sent from the one that was
  // not.
  ASSERT_TRUE(wt::ParsePartial("0A 02 18 00 0A 00", back));
  EXPECT_TRUE(back.aldune_mappings(0).has_is_authenticated_user());
  EXPECT_FALSE(back.aldune_mappings(0).is_authenticated_user());
  EXPECT_FALSE(back.aldune_mappings(1).has_is_authenticated_user());
  EXPECT_FALSE(back.aldune_mappings(1).is_authenticated_user());
  ASSERT_TRUE(wt::ParsePartial("0A 04 08 03 10 01 0A 04 08 03 10 02", back));
  // The message already held two entries from the previous parse, so a size of 2 also shows that
  // parsing replaces the old content instead of appending.
  ASSERT_EQ(back.aldune_mappings_size(), 2);
  EXPECT_EQ(back.aldune_mappings(0).sorvin_service_status(), 1);
  EXPECT_EQ(back.aldune_mappings(1).sorvin_service_status(), 2);
}

TEST(CompliancePolicyContextSchemaTest, UnnamedEnumNumbersStayUnknownAndAreWrittenBack) {
  InitCompliancePolicyContextSchema();
  const struct {
    const char* name;
    const char* inner;  // the attribution record's bytes
    // The field number contained in the first byte of inner: 08, 18 and 20 shifted right by three
    // bits give 1, 3 and 4.
    int number;
  } kRows[] = {
      {"attribution type 7", "08 07", 1},
      {"visibility scope 7", "18 07", 3},
      {"visibility override 7", "20 07", 4},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // 2A is the tag of field 5, attribution_info, and 02 its length. The length is fixed, so each
    // inner must be exactly two bytes.
    const std::string entry = std::string("2A 02 ") + row.inner;
    Mappings mapping;
    ASSERT_TRUE(wt::ParsePartial(entry, mapping));
    // The record counts as present although its only content is a number the enum does not name.
    ASSERT_TRUE(mapping.has_attribution_info());
    const Attribution& info = mapping.attribution_info();
    // The number 7 must not show up as a set field; the next check finds it among the unknown
    // fields instead.
    EXPECT_FALSE(info.GetReflection()->HasField(info, Attribution::descriptor()->FindFieldByNumber(row.number)));
    EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 1);
    EXPECT_EQ(wt::Encode(mapping), entry);
  }
  // Field 5 comes first in the input and last in the output, after 1 and 3, although it is
  // declared before field 3.
  EXPECT_EQ(wt::RoundTrip<Attribution>("28 03 08 01 18 02"), "08 01 18 02 28 03");
}

}  // namespace
}  // namespace privacy::context
