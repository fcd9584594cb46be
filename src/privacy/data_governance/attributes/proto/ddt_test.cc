// The DDT context schema with the personal-intelligence hints file:
// registration, explicit presence and expanded lists on the wire, closed enums
// under the proto2 runtime, and the row builder.
#include "privacy/data_governance/attributes/proto/ddt.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "core/schema/schema_names.h"
#include "privacy/context/proto/personal_intelligence_hints.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"
#include "privacy/data_governance/attributes/proto/ddt_schema.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
namespace wt = security::wire_testing;
using attributes_testing::Imports;
using google::protobuf::DescriptorPool;

// The init call comes first because the lookups go by name through the generated pool. The
// personal-intelligence hints file is never initialised directly here; it is found because the DDT
// schema registers it.
TEST(DDTSchemaTest, RegisteredAfterItsImports) {
  InitDDTSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* hints = pool->FindFileByName("privacy/context/proto/personal_intelligence_hints.proto");
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(Imports(hints).empty());
  EXPECT_EQ(hints->message_type_count(), 1);
  EXPECT_EQ(hints->enum_type_count(), 1);
  EXPECT_NE(pool->FindMessageTypeByName("privacy.context.PersonalIntelligenceHints"), nullptr);

  const auto* ddt = pool->FindFileByName("privacy/data_governance/attributes/proto/ddt.proto");
  ASSERT_NE(ddt, nullptr);
  // Compared as a vector, so the order of the imports is fixed along with their names.
  EXPECT_EQ(Imports(ddt), (std::vector<std::string>{"privacy/data_governance/attributes/proto/classification.proto",
                                                    "privacy/data_governance/attributes/proto/search.proto",
                                                    "privacy/context/proto/personal_intelligence_hints.proto"}));
  // Fatal, because the next line takes message 0 without checking the count again.
  ASSERT_EQ(ddt->message_type_count(), 1);
  const auto* context = ddt->message_type(0);
  EXPECT_EQ(context->nested_type_count(), 3);
  EXPECT_EQ(ddt->enum_type_count(), 1);
  EXPECT_EQ(ddt->extension_count(), 0);
  // Names are given without the package, which is added at the lookup. The list covers the context
  // and its 3 nested types, so the option and default checks below reach all the messages of the
  // file.
  for (const char* name : {"DDTContext", "DDTContext.CustomSearch", "DDTContext.UserIndexServiceStatusMappings",
                           "DDTContext.DeskoraAccessControlContext"}) {
    const auto* type = pool->FindMessageTypeByName(std::string("privacy.data_governance.attributes.") + name);
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(type->options().ByteSizeLong(), 0u) << name;
    for (int i = 0; i < type->field_count(); ++i) {
      const auto* field = type->field(i);
      EXPECT_FALSE(field->has_default_value()) << field->full_name();
      // Lists in a proto2 file are expanded unless marked as packed. Turning packing on for a
      // field would change the bytes expected in the next test, where a tag precedes each element.
      EXPECT_FALSE(field->is_packed()) << field->full_name();
      EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
    }
  }
  // The context declares its fields in number order, 1 to 8, without gaps.
  EXPECT_EQ(wt::DeclaredNumbers(context), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DDTSchemaTest, PresenceAndListEncodings) {
  DDTContext fresh;
  // A new message already returns the undefined values from its getters, so the value alone can't
  // show whether a field was set. That takes the has_ call.
  EXPECT_EQ(fresh.confidentiality(), cls::CONFIDENTIALITY_UNDEFINED);
  EXPECT_EQ(fresh.semantic_context(), cls::CONTEXT_UNDEFINED);
  EXPECT_FALSE(fresh.has_confidentiality());

  DDTContext undefined;
  // Sets the field to the value it already returns. This is not a no-op: it turns presence on, and
  // the message goes from no bytes to 08 00.
  undefined.set_confidentiality(cls::CONFIDENTIALITY_UNDEFINED);
  DDTContext sources;
  // Expanded form: tag 10, field 2 as a varint, is repeated for both elements, which gives 10 04
  // 10 05 for the values 4 and 5.
  sources.add_source(cls::SOURCE_USER);
  sources.add_source(cls::SOURCE_END_USER);
  DDTContext search;
  // The zero is kept at both levels: 2A 02 opens field 5 with 2 bytes, and 10 00 inside is field 2
  // at its zero value.
  search.mutable_custom_search()->set_has_final_intent_health_fitness(cls::Category::UNDEFINED);
  DDTContext hints;
  // Tag 42 is field 8, length-delimited, with 2 bytes; inside, 08 00 is the bitset at 0. A hints
  // message without the bitset would be 42 00.
  hints.mutable_personal_intelligence_hints()->set_personal_intelligence_hints_bitset(0);
  wt::ExpectEncodings({
      {"fresh", fresh, ""},
      {"confidentiality undefined", undefined, "08 00"},
      {"two sources", sources, "10 04 10 05"},
      {"health and fitness undefined", search, "2A 02 10 00"},
      {"hints present at 0", hints, "42 02 08 00"},
  });
  EXPECT_TRUE(undefined.has_confidentiality());
  DDTContext back;
  ASSERT_TRUE(wt::ParsePartial("08 00", back));
  EXPECT_TRUE(back.has_confidentiality());
  // Clearing removes presence as well as the value, so nothing is left to encode. Setting the
  // field to the undefined value would have kept the 08 00.
  back.clear_confidentiality();
  EXPECT_FALSE(back.has_confidentiality());
  EXPECT_EQ(wt::Encode(back), "");
  ASSERT_TRUE(wt::ParsePartial("2A 02 10 00", back));
  // The doubled has_ is correct: the first is the generated presence prefix and the second belongs
  // to the field's own name.
  EXPECT_TRUE(back.custom_search().has_has_final_intent_health_fitness());

  // The packed form of the expanded list reads the same.
  ASSERT_TRUE(wt::ParsePartial("12 02 04 05", back));
  // Tag 12 is still field 2 but length-delimited: 2 bytes holding 4 and 5. A parser must accept
  // both forms whatever the declaration says, while writing follows the declaration, so the next
  // check sees the expanded bytes again. The custom search parsed into the same object before is
  // gone, as the parse replaces the contents.
  EXPECT_EQ(std::vector<int>(back.source().begin(), back.source().end()),
            (std::vector<int>{cls::SOURCE_USER, cls::SOURCE_END_USER}));
  EXPECT_EQ(wt::Encode(back), "10 04 10 05");

  // Source is an open enum of a proto3 file, but a proto2 file's enum fields
  // are closed in this runtime: 99 goes to the unknown fields, and is written
  // back after the known values.
  ASSERT_TRUE(wt::ParsePartial("10 63 10 04", back));
  // Hex 63 is 99, which Source does not declare. It is missing from the list, so code that walks
  // source() sees one element although two were sent.
  EXPECT_EQ(std::vector<int>(back.source().begin(), back.source().end()), std::vector<int>{cls::SOURCE_USER});
  const auto& unknown = back.GetReflection()->GetUnknownFields(back);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
  EXPECT_EQ(unknown.field(0).varint(), 99u);
  // The order changes on the way through: 99 came first in the input and is now last, because
  // unknown fields follow the known ones. The bytes of such a message are therefore not stable
  // across a parse and a rewrite.
  EXPECT_EQ(wt::Encode(back), "10 04 10 63");
}

TEST(DDTSchemaTest, BuilderSetsExactlyTheGivenMembers) {
  // Each row pairs a builder with the bytes its row must give and with the presence of both
  // fields, so an unset member and a member given as 0 are told apart: "" against 08 00 10 00.
  const struct {
    const char* name;
    UserIndexServiceStatusMappingsBuilder builder;
    const char* bytes;
    bool has_index;
    bool has_status;
  } kCases[] = {
      {"index only", {.user_index = 1, .service_status = std::nullopt}, "08 01", true, false},
      {"index and status", {.user_index = 1, .service_status = 6}, "08 01 10 06", true, true},
      {"zeros are present", {.user_index = 0, .service_status = 0}, "08 00 10 00", true, true},
      {"status only", {.user_index = std::nullopt, .service_status = -1}, "10 FF FF FF FF FF FF FF FF FF 01", false, true},
      {"neither", {.user_index = std::nullopt, .service_status = std::nullopt}, "", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto row = c.builder.Build();
    // The status of -1 takes ten bytes after its tag: a negative int64 is written as its 64-bit
    // two's complement, 7 bits at a time, which gives nine bytes of FF and a last 01.
    EXPECT_EQ(wt::Encode(row), c.bytes);
    EXPECT_EQ(row.has_user_index(), c.has_index);
    EXPECT_EQ(row.has_service_status(), c.has_status);
    // An unset field reads as 0, so an empty member is expected to give 0 as well. The presence
    // checks above are what separate the two cases.
    EXPECT_EQ(row.user_index(), c.builder.user_index.value_or(0));
    EXPECT_EQ(row.service_status(), c.builder.service_status.value_or(0));
  }
}

TEST(DDTSchemaTest, EnumsAndHints) {
  const auto* peer = DDTPeerAction_descriptor();
  // The numbers run from 0 to 6 in order of declaration, which lets the loop below use its index
  // for both the value and its name.
  EXPECT_EQ(wt::DeclaredNumbers(peer), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  const char* kPeerNames[] = {"DDT_PEER_ACTION_UNDEFINED",       "DDT_PEER_ACTION_WRITE",
                              "DDT_PEER_ACTION_SERVER_REQUEST",  "DDT_PEER_ACTION_SERVER_RESPONSE",
                              "DDT_PEER_ACTION_CLIENT_REQUEST",  "DDT_PEER_ACTION_CLIENT_RESPONSE",
                              "DDT_PEER_ACTION_READ"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(peer->value(i)->name(), kPeerNames[i]);
  // 7 is the first number past the declared actions, and the helper gives its decimal text in
  // place of a name.
  EXPECT_EQ(core::schema::EnumValueName(peer, 7), "7");

  const auto* index = privacy::context::PersonalIntelligenceHintsBitsetIndex_descriptor();
  ASSERT_EQ(index->value_count(), 10);
  EXPECT_EQ(index->value(9)->name(), "CONTAINS_OTHER_PERSONAL_INTELLIGENCE_HINT");
  EXPECT_EQ(index->value(9)->number(), 9);
  // Positions 0 to 8 must match their numbers and share the common prefix and suffix. Position 9
  // has been checked by its full name just above.
  for (int i = 0; i < 9; ++i) {
    const std::string& name = index->value(i)->name();
    EXPECT_EQ(index->value(i)->number(), i);
    EXPECT_TRUE(name.starts_with("CONTAINS_") && name.ends_with("_PERSONAL_INTELLIGENCE_HINT")) << name;
  }
  privacy::context::PersonalIntelligenceHints absent;
  privacy::context::PersonalIntelligenceHints zero;
  // Same rule as in the context: a bitset explicitly set to 0 is present and takes two bytes,
  // while one that was never set takes none.
  zero.set_personal_intelligence_hints_bitset(0);
  wt::ExpectEncodings({{"bitset absent", absent, ""}, {"bitset present at 0", zero, "08 00"}});
}

}  // namespace
}  // namespace privacy::data_governance::attributes
