// The pToken attributes of data sets, storage systems and processing jobs:
// registration with their imports and options, read through the descriptor
// API, and encodings byte for byte (packed lists, closed enums, explicit
// presence).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/ptoken.pb.h"
#include "privacy/data_governance/attributes/proto/ptoken_schema.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/ptoken/public/core/ptoken.pb.h"
#include "privacy/ptoken/public/core/ptoken_schema.h"
#include "privacy/ptoken/public/core/ptoken_type.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
using attributes_testing::Imports;
using attributes_testing::kAnnotationsScope;
using attributes_testing::kClassificationFile;
using attributes_testing::kInclusionFile;
using google::protobuf::DescriptorPool;
using google::protobuf::UnknownField;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

TEST(PTokenAttributesSchemaTest, RegisteredBesideTheFieldlessPolicyToken) {
  // The attributes file imports logical_policy.proto and ptoken_type.proto but not the file that
  // declares ::ptoken::PToken, so that one is registered by its own init before its descriptor is
  // used below.
  InitPTokenSchema();
  InitPTokenSchema();  // a second init changes nothing
  ::ptoken::InitPTokenSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "privacy/data_governance/attributes/proto/ptoken.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Imports(file), (std::vector<std::string>{kInclusionFile, kClassificationFile,
                                                     "privacy/ptoken/public/core/logical_policy.proto",
                                                     "privacy/ptoken/public/core/ptoken_type.proto"}));
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // The scopes are a repeated field, copied into a vector so that the whole list is compared: this
  // one scope and no more.
  const auto& scopes = file->options().GetExtension(::velmor::api::inclusion).scopes();
  EXPECT_EQ(std::vector<std::string>(scopes.begin(), scopes.end()), std::vector<std::string>{kAnnotationsScope});
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName(
                "privacy.data_governance.attributes.PToken.Storage.RowLevelProductProvenance"),
            nullptr);
  // Two PToken records, each in its own file.
  EXPECT_EQ(PToken::descriptor()->file(), file);
  EXPECT_EQ(::ptoken::PToken::descriptor()->file()->name(), "privacy/ptoken/public/core/ptoken.proto");
  // The record itself holds no fields; they sit in its nested messages Data, Storage and Process,
  // which the tests below use directly.
  EXPECT_EQ(PToken::descriptor()->field_count(), 0);
  // The message sets no pToken type: it reads UNKNOWN.
  EXPECT_FALSE(PToken::descriptor()->options().HasExtension(::ptoken::ptoken_type));
  // The presence check just before this is needed as well: an option explicitly set to UNKNOWN
  // would read the same here.
  EXPECT_EQ(PToken::descriptor()->options().GetExtension(::ptoken::ptoken_type), ::ptoken::PTokenType::UNKNOWN);
}

TEST(PTokenAttributesSchemaTest, OptionsReadBack) {
  InitPTokenSchema();
  const struct {
    const google::protobuf::Descriptor* type;
    const char* field;
    const char* label;
  } kLabels[] = {
      {PToken::Data::descriptor(), "contains_only_ptokens", "ContainsOnlyPtokens"},
      {PToken::Storage::descriptor(), "extraction_spec", "pToken Extraction Spec"},
      {PToken::Storage::descriptor(), "types", "pToken Types"},
      {PToken::Storage::descriptor(), "row_level_product_provenance",
       "Presence of row level product provenance in pTokens"},
      {PToken::Storage::descriptor(), "personal_intelligence_data_sharing_contains_data_in_scope",
       "Personal Intelligence Data Sharing Scope"},
      {PToken::Process::descriptor(), "request_policy_enforcement", "Request policy enforcement"},
      {PToken::Process::descriptor(), "request_policy_global_rampup", "Request policy global rampup opt-in"},
      {PToken::Process::descriptor(), "request_policy_enforcement_optout", "Request policy enforcement opt-out"},
      {PToken::Process::descriptor(), "request_policy_enforcement_optout_from_filtering",
       "Request policy enforcement opt-out from filtering"},
      {PToken::Process::descriptor(), "request_policy_enforcement_discovery_opt_in",
       "Request policy enforcement opt-in for discovery"},
  };
  for (const auto& row : kLabels) {
    const auto* field = row.type->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr) << row.field;
    EXPECT_EQ(field->options().GetExtension(cls::field_label), row.label);
    EXPECT_TRUE(field->options().HasExtension(cls::field_go_link)) << row.field;
    // The equality also covers the singular fields listed, where both sides are false.
    EXPECT_EQ(field->is_packed(), field->is_repeated()) << row.field;  // every list is packed
  }
  const auto* provenance = PToken::Storage::RowLevelProductProvenance_descriptor();
  // Value 0 is taken by index and carries neither text, while 1 and 2 are found by number.
  // Reordering the enum would change what the first lookup returns but not the others.
  EXPECT_FALSE(provenance->value(0)->options().HasExtension(cls::label));
  EXPECT_FALSE(provenance->value(0)->options().HasExtension(cls::description));
  EXPECT_EQ(provenance->FindValueByNumber(1)->options().GetExtension(cls::label),
            "Product provenance available in pTokens");
  EXPECT_EQ(provenance->FindValueByNumber(2)->options().GetExtension(cls::description),
            "No rows of this dataset contain pTokens with full product provenance.");
}

TEST(PTokenAttributesSchemaTest, Encodings) {
  PToken::Storage types;
  types.add_types(::ptoken::PTokenType::TYPE_1);
  types.add_types(::ptoken::PTokenType::TYPE_2);
  // 12 is field 2 with a length-delimited payload, 02 the number of payload bytes, and 01 02 the
  // two types, which share one tag because the list is packed.
  EXPECT_EQ(Encode(types), "12 02 01 02");
  // The same list with a tag per element, as an unpacked writer sends it, is accepted and comes
  // out packed.
  EXPECT_EQ(RoundTrip<PToken::Storage>("10 01 10 02"), "12 02 01 02");

  // 23 is no value of the closed type enum: it goes to the unknown fields and
  // is written back.
  PToken::Storage reserved;
  ASSERT_TRUE(reserved.ParseFromString(Bytes("12 01 17")));
  EXPECT_EQ(reserved.types_size(), 0);
  const auto& unknown = reserved.GetReflection()->GetUnknownFields(reserved);
  ASSERT_EQ(unknown.field_count(), 1);
  // Though it arrived inside a packed list, the value is kept as a single varint of field 2, so it
  // is written back as 10 17 instead of 12 01 17. That is why the second parse below looks for the
  // 23 again rather than comparing bytes with the input.
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(unknown.field(0).type(), UnknownField::TYPE_VARINT);
  EXPECT_EQ(unknown.field(0).varint(), 23u);
  PToken::Storage reencoded;
  ASSERT_TRUE(reencoded.ParseFromString(reserved.SerializeAsString()));
  EXPECT_EQ(reencoded.GetReflection()->GetUnknownFields(reencoded).field(0).varint(), 23u);

  PToken::Storage provenance;
  EXPECT_FALSE(provenance.has_row_level_product_provenance());
  EXPECT_EQ(provenance.row_level_product_provenance(), PToken::Storage::PROVENANCE_IN_PTOKENS_UNSPECIFIED);
  EXPECT_EQ(Encode(provenance), "");
  // With explicit presence, unset and set to zero read alike but encode differently: nothing at
  // all against 18 00, where 18 is the tag of field 3 as a varint.
  provenance.set_row_level_product_provenance(PToken::Storage::PROVENANCE_IN_PTOKENS_UNSPECIFIED);
  EXPECT_TRUE(provenance.has_row_level_product_provenance());
  EXPECT_EQ(Encode(provenance), "18 00");

  PToken::Data data;
  data.set_contains_only_ptokens(false);
  // The same rule for a bool: an explicit false is written, so a reader can tell it from a field
  // left unset.
  EXPECT_EQ(Encode(data), "08 00");

  PToken::Process process;
  process.add_request_policy_enforcement(::ptoken::LogicalPolicy::POSI_ENFORCEMENT);
  process.add_request_policy_enforcement(::ptoken::LogicalPolicy::CSD_DATA_SHARING);
  // 0x27 is 39 and 0x57 is 87, the numbers of the two policies in the order they were added. Both
  // are below 128, so each takes one byte and the payload length is 2.
  EXPECT_EQ(Encode(process), "0A 02 27 57");
  EXPECT_EQ(RoundTrip<PToken::Process>("08 27 08 57"), "0A 02 27 57");
}

}  // namespace
}  // namespace privacy::data_governance::attributes
