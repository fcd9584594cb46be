// The SoT mappings and the fitness-tracker consents as the pool registers
// them: registration order and imports, the consents in declaration order,
// encodings of the mappings byte by byte, unknown fields, the data-policy
// annotations and the declaration of the extension slot.
#include "privacy/ptoken/public/core/sot_mappings_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "net/proto2/options.h"
#include "net/proto2/proto/descriptor.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/pattributes/public/proto/pulmet_consent.pb.h"
#include "privacy/ptoken/public/core/sot_mappings.pb.h"
#include "privacy/ptoken/public/core/sot_mappings_defs.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace ptoken {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using privacy::data_governance::attributes::attributes_testing::Imports;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;
using security::wire_testing::ReservedNumbers;

// Registers the schema before handing out the generated pool, so a lookup by file name can't run
// ahead of registration. Each test that goes through it runs the init call again, so that call has
// to stay repeatable within one process.
const DescriptorPool& Pool() {
  InitSotMappingsSchema();
  return *DescriptorPool::generated_pool();
}

// Checks the three files as registered. The null checks are ASSERTs because the lines after them
// dereference the descriptors, and a failed lookup has to end the test there.
TEST(SotMappingsSchemaTest, RegisteredAfterTheirImports) {
  const auto* defs = Pool().FindFileByName("privacy/ptoken/public/core/sot_mappings_defs.proto");
  const auto* mappings = Pool().FindFileByName("privacy/ptoken/public/core/sot_mappings.proto");
  const auto* consent = Pool().FindFileByName("privacy/pattributes/public/proto/pulmet_consent.proto");
  ASSERT_NE(defs, nullptr);
  ASSERT_NE(mappings, nullptr);
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(defs->dependency_count(), 0);
  EXPECT_EQ(consent->dependency_count(), 0);
  // The syntax difference matters for parsing. The consent enum is open in its own proto3 file,
  // yet it is used as a field type in a proto2 message, which is the case the encoding test covers
  // with the number 99.
  EXPECT_EQ(consent->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(mappings->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // The comparison is between vectors, so a reordered import fails just as a missing or an added
  // one does.
  EXPECT_EQ(Imports(mappings), (std::vector<std::string>{
                                   "privacy/ptoken/public/core/sot_mappings_defs.proto",
                                   "privacy/compliance_controls/proto/aldune_compliance_controls.proto",
                                   "privacy/compliance_controls/proto/quillop_compliance_controls.proto",
                                   "privacy/compliance_controls/proto/quenby_visitor_compliance_controls.proto",
                                   "privacy/compliance_controls/proto/ads_compliance_controls.proto",
                                   "privacy/pattributes/public/proto/pulmet_consent.proto",
                                   "storage/datapol/annotations/proto/semantic_annotations.proto",
                                   "net/proto2/proto/mirror_options.proto",
                               }));
  EXPECT_EQ(DeclaredNumbers(GeoLocationRestriction_descriptor()), (std::vector<int>{0, 1, 2, 3}));
  // The enum is used by the mappings but has to live in the definitions file, which itself imports
  // nothing.
  EXPECT_EQ(GeoLocationRestriction_descriptor()->file(), defs);
}

// Builds the expected numbers in the order of declaration, which is not numeric order: 98 follows
// 113, and a run from 156 down to 152 comes before 130. Moving a value in the enum fails here even
// if its number stays the same.
TEST(SotMappingsSchemaTest, PulmetConsentsInDeclarationOrder) {
  Pool();
  const auto* type = pattributes::PulmetConsent_descriptor();
  std::vector<int> want = {0, 111, 112, 113, 98};
  for (int n = 114; n <= 128; ++n) want.push_back(n);
  for (int n : {156, 155, 154, 153, 152, 130, 131, 132, 106}) want.push_back(n);
  for (int n = 133; n <= 141; ++n) want.push_back(n);
  for (int n : {157, 158, 159, 166, 167, 168, 169, 170}) want.push_back(n);
  for (int n = 174; n <= 181; ++n) want.push_back(n);
  want.push_back(200);
  want.push_back(216);
  for (int n = 187; n <= 196; ++n) want.push_back(n);
  // Guards the hand-built list itself before it is compared. The pieces add up as 5 + 15 + 9 + 9 +
  // 8 + 8 + 2 + 10 = 66, so a wrong loop bound shows up here and not as a confusing mismatch with
  // the descriptor.
  ASSERT_EQ(want.size(), 66u);
  EXPECT_EQ(DeclaredNumbers(type), want);
  EXPECT_EQ(type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);  // open
  for (int i = 0; i < type->value_count(); ++i) {
    // Searching backwards from position 0 can match only at the start of the name, so a result of
    // 0 means that the name has the prefix.
    EXPECT_EQ(type->value(i)->name().rfind("PULMET_CONSENT_", 0), 0u) << type->value(i)->name();
  }
  const std::string legacy = "PULMET_CONSENT_LEGACY_";
  const std::string n192 = type->FindValueByNumber(192)->name();
  const std::string n193 = type->FindValueByNumber(193)->name();
  const std::string n200 = type->FindValueByNumber(200)->name();
  EXPECT_EQ(n192.rfind(legacy, 0), 0u) << n192;
  EXPECT_EQ(n193.rfind(legacy, 0), 0u) << n193;
  EXPECT_TRUE(n193.ends_with("_UPDATED")) << n193;
  EXPECT_TRUE(n200.ends_with("_LAB")) << n200;
  EXPECT_NE(type->FindValueByNumber(128), nullptr);
  EXPECT_NE(type->FindValueByNumber(130), nullptr);
  // 129 is a gap between two declared neighbours, 128 and 130, which are checked just above so
  // that the gap can't come from a shifted run.
  EXPECT_EQ(type->FindValueByNumber(129), nullptr);
  // A number without a declared value comes back as its decimal text. 99 lies just after the
  // declared 98, and 217 just after 216, the highest number in the list.
  EXPECT_EQ(core::schema::EnumValueName(type, 99), "99");
  EXPECT_EQ(core::schema::EnumValueName(type, 217), "217");
}

TEST(SotMappingsSchemaTest, AccountMappingEncodings) {
  SotMappings sot;
  auto* aldune = sot.add_aldune_keyed_mappings();
  aldune->set_aldune_id(1);
  aldune->set_is_primary(true);
  // 0A opens field 1 of the outer message and 04 is its length. Inside, 08 01 is field 1 with the
  // value 1, and 28 01 is field 5 with true, since 5 * 8 = 40 = 0x28.
  EXPECT_EQ(Encode(sot), "0A 04 08 01 28 01");

  SotMappings consents;
  auto* listed = consents.add_aldune_keyed_mappings();
  listed->add_pulmet_consents(pattributes::PULMET_CONSENT_DEVICE_WEARABLES);
  listed->add_pulmet_consents(pattributes::PULMET_CONSENT_RESEARCH_AND_DEVELOPMENT);
  // 3A is field 7 as a length-delimited record, so both consents share one tag: 02 is the payload
  // length, 6F is 111 and 62 is 98. They stay in the order in which they were added, not in
  // numeric order.
  EXPECT_EQ(Encode(consents), "0A 04 3A 02 6F 62");
  SotMappings::AlduneKeyedMappings expanded;
  // The same list in unpacked form, with the tag 38 (field 7, varint) repeated before each
  // element. A parser has to accept both forms, whichever one the field is declared to write.
  ASSERT_TRUE(expanded.ParseFromString(Bytes("38 6F 38 62")));
  ASSERT_EQ(expanded.pulmet_consents_size(), 2);
  EXPECT_EQ(expanded.pulmet_consents(0), 111);
  EXPECT_EQ(expanded.pulmet_consents(1), 98);

  // The C++ runtime treats an open enum in a proto2 message as closed: 99 is
  // not in the list but kept among the unknown fields and written back.
  SotMappings::AlduneKeyedMappings undeclared;
  ASSERT_TRUE(undeclared.ParseFromString(Bytes("38 63")));
  EXPECT_EQ(undeclared.pulmet_consents_size(), 0);
  EXPECT_EQ(undeclared.GetReflection()->GetUnknownFields(undeclared).field_count(), 1);
  // Writing the number back means that a reader with an older list of consents can pass a record
  // on without dropping a consent it doesn't know.
  EXPECT_EQ(Encode(undeclared), "38 63");

  SotMappings::AlduneKeyedMappings restricted;
  restricted.set_liable_marnivel_location_restriction(GEO_LOCATION_RESTRICTION_UNSPECIFIED);
  // A oneof member tracks presence, so an explicitly set zero is still written: 18 is field 3 and
  // 00 its value. The case check below tells this state apart from an empty oneof.
  EXPECT_EQ(Encode(restricted), "18 00");
  EXPECT_EQ(restricted.marnivel_location_restriction_case(),
            SotMappings::AlduneKeyedMappings::kLiableMarnivelLocationRestriction);
  // Setting the second member clears the first, so the bytes change from 18 00 to 20 03 and do not
  // hold both.
  restricted.set_principal_marnivel_location_restriction(GEO_LOCATION_RESTRICTION_ONLY_EU_ALLOWED);
  EXPECT_EQ(Encode(restricted), "20 03");
  EXPECT_FALSE(restricted.has_liable_marnivel_location_restriction());
  // The getter of a cleared member returns the default, which here equals the value set earlier.
  // The getter alone can't show that the member was cleared, so the has_ check above is needed.
  EXPECT_EQ(restricted.liable_marnivel_location_restriction(), GEO_LOCATION_RESTRICTION_UNSPECIFIED);

  SotMappings matter;
  // Field 6 is singular but appears twice on the wire. The parser merges the two messages and the
  // later scalar wins, so 1 is replaced by 2 and a single record is written back.
  ASSERT_TRUE(matter.ParseFromString(Bytes("32 02 10 01 32 02 10 02")));
  EXPECT_EQ(matter.coffrel_matter_keyed_mappings().liable_marnivel_location_restriction(),
            GEO_LOCATION_RESTRICTION_ONLY_US_ALLOWED);
  EXPECT_EQ(Encode(matter), "32 02 10 02");
}

// Each row feeds a number that the message does not declare as a field, then expects exactly one
// unknown field and identical bytes on output. In the third row, A8 06 decodes to 40 + 6 * 128 =
// 808, which is field 101 as a varint. In the fourth, 80 F1 04 decodes to 80000, which is field
// 10000.
TEST(SotMappingsSchemaTest, UnknownFieldsAreWrittenBack) {
  const struct {
    const google::protobuf::Message* prototype;
    const char* bytes;
  } kRows[] = {
      {&SotMappings::QuillopKeyedMappings::default_instance(), "08 01"},        // reserved
      {&SotMappings::CoffrelMatterKeyedMappings::default_instance(), "08 01"},  // reserved
      {&SotMappings::default_instance(), "A8 06 01"},                           // extension slot
      {&SotMappings::AlduneKeyedMappings::default_instance(), "80 F1 04 01"},   // extension range
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.prototype->GetDescriptor()->full_name());
    // The default instance is const and shared, so it serves only as a factory. The new message
    // belongs to the unique_ptr and is freed at the end of each round.
    std::unique_ptr<google::protobuf::Message> m(row.prototype->New());
    ASSERT_TRUE(m->ParseFromString(Bytes(row.bytes)));
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
    EXPECT_EQ(Encode(*m), row.bytes);
  }
}

TEST(SotMappingsSchemaTest, DeclarationsAndAnnotations) {
  Pool();
  const Descriptor* sot = SotMappings::descriptor();
  EXPECT_EQ(DeclaredNumbers(sot), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(sot->FindFieldByNumber(6)->is_repeated());
  // Field 5 is declared second, so the expected list is not sorted. Serialization doesn't follow
  // this order, and the byte strings above stay valid if fields are only moved around in the
  // source.
  EXPECT_EQ(DeclaredNumbers(SotMappings::AlduneKeyedMappings::descriptor()), (std::vector<int>{1, 5, 2, 3, 4, 6, 7}));
  EXPECT_EQ(DeclaredNumbers(SotMappings::QuillopKeyedMappings::descriptor()), (std::vector<int>{3, 4, 2}));
  EXPECT_EQ(ReservedNumbers(SotMappings::QuillopKeyedMappings::descriptor()), std::vector<int>{1});
  EXPECT_EQ(ReservedNumbers(SotMappings::CoffrelMatterKeyedMappings::descriptor()), std::vector<int>{1});
  // A fixed64 field takes eight bytes on the wire whatever its value. Changing it to a varint type
  // would make existing records unreadable for this field.
  EXPECT_EQ(SotMappings::QuillopKeyedMappings::descriptor()->FindFieldByName("quillop_uid")->type(),
            FieldDescriptor::TYPE_FIXED64);
  EXPECT_EQ(sot->nested_type_count(), 8);
  for (const Descriptor* keyed :
       {SotMappings::AlduneKeyedMappings::descriptor(), SotMappings::CustomerKeyedMappings::descriptor()}) {
    ASSERT_EQ(keyed->oneof_decl_count(), 1);
    EXPECT_EQ(keyed->oneof_decl(0)->name(), "marnivel_location_restriction");
    EXPECT_EQ(keyed->oneof_decl(0)->field_count(), 2);
  }
  const auto* aldune = SotMappings::AlduneKeyedMappings::descriptor();
  ASSERT_EQ(aldune->extension_range_count(), 1);
  EXPECT_EQ(aldune->extension_range(0)->start, 10000);
  // The end of an extension range is exclusive. 536870912 is 2^29, one more than the highest legal
  // field number, so the range runs from 10000 to the very top.
  EXPECT_EQ(aldune->extension_range(0)->end, 536870912);
  // A proto2 repeated field is unpacked unless it is marked, so this mark is what gives the single
  // 3A record in the encoding test.
  EXPECT_TRUE(aldune->FindFieldByName("pulmet_consents")->is_packed());

  // The annotated fields and their semantic types; no other field of the file
  // carries an option.
  const std::map<std::string, int> annotated = {
      {"ptoken.SotMappings.AlduneKeyedMappings.aldune_id", 1105},
      {"ptoken.SotMappings.AlduneKeyedMappings.actor_context_key", 1100},
      {"ptoken.SotMappings.CustomerKeyedMappings.customer_id", 1801},
      {"ptoken.SotMappings.QuillopKeyedMappings.quillop_uid", 1001},
      {"ptoken.SotMappings.QuenByVisitor.visitor_id", 1009},
      {"ptoken.SotMappings.ClientProvidedMapping.apple_age_range_lower_bound", 1601},
      {"ptoken.SotMappings.ClientProvidedMapping.apple_age_range_upper_bound", 1601},
  };
  // Counts the fields that were found in the table. A misspelled or renamed key would never be
  // looked up successfully and would go unnoticed without the final comparison with 7, the number
  // of rows.
  int seen = 0;
  std::vector<const Descriptor*> types = {sot};
  // One level of nesting is walked: the outer message and its eight nested types.
  for (int i = 0; i < sot->nested_type_count(); ++i) types.push_back(sot->nested_type(i));
  for (const Descriptor* type : types) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      const auto& options = field->options();
      std::vector<const FieldDescriptor*> set;
      // ListFields returns only the options that are set, custom extensions included, so an
      // unannotated field without a packed mark gives an empty list.
      options.GetReflection()->ListFields(options, &set);
      const auto it = annotated.find(field->full_name());
      if (it == annotated.end()) {
        // Only the packed mark of the consents is set, and it is no custom option.
        for (const auto* f : set) EXPECT_FALSE(f->is_extension()) << field->full_name();
        continue;
      }
      ++seen;
      // Exactly one option may be set on an annotated field. Together with the value check below,
      // this rules out a second option sitting next to the semantic type.
      ASSERT_EQ(set.size(), 1u) << field->full_name();
      EXPECT_EQ(options.GetExtension(datapol::semantic_type), it->second) << field->full_name();
    }
  }
  EXPECT_EQ(seen, 7);

  // The declaration of the one-number range, through the option reader.
  ASSERT_EQ(sot->extension_range_count(), 1);
  EXPECT_EQ(sot->extension_range(0)->start, 101);
  // With an exclusive end, 101 to 102 covers the single number 101, the one that the A8 06 row
  // above uses.
  EXPECT_EQ(sot->extension_range(0)->end, 102);
  const proto2::ExtensionRangeOptions range = proto2::ReadOptions(*sot->extension_range(0));
  ASSERT_TRUE(range.has_metadata());
  EXPECT_EQ(range.metadata().name(), "transient_personal_context_state");
  EXPECT_EQ(range.metadata().type(), "personal_context.controls.TransientPersonalContextState");
}

}  // namespace
}  // namespace ptoken
