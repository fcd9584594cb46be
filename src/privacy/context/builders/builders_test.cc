// The privacy context's builders: exactly the given members are set, a zero
// is still present, and the later situation member wins.
#include "privacy/context/builders/builders.h"

#include <gtest/gtest.h>

#include <string>

#include "core/schema/schema_names.h"
#include "privacy/context/proto/personal_intelligence_hints.pb.h"
#include "privacy/context/proto/privacy_context_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using TraceInfo = PrivacyContextTraceInfo;

// The number of fields set in `m`, as reflection lists them.
int SetFieldCount(const google::protobuf::Message& m) {
  // ListFields reports singular fields that are present and repeated fields with at least one
  // element, so an empty list does not count.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  return static_cast<int>(fields.size());
}

// Both the field count and the empty encoding matter here: a builder that wrote defaults for
// members left empty would fail one or the other.
TEST(PrivacyContextBuildersTest, GivenNothingSetsNothing) {
  InitPrivacyContextSchema();
  EXPECT_EQ(SetFieldCount(PrivacyContextIdBuilder{}.Build()), 0);
  EXPECT_EQ(SetFieldCount(PrivacyContextInternalBuilder{}.Build()), 0);
  EXPECT_EQ(SetFieldCount(PersonalIntelligenceHintsBuilder{}.Build()), 0);
  EXPECT_EQ(SetFieldCount(PrivacyContextTraceInfoBuilder{}.Build()), 0);
  EXPECT_EQ(wt::Encode(PersonalIntelligenceHintsBuilder{}.Build()), "");
}

TEST(PrivacyContextBuildersTest, IdentifierBuilder) {
  InitPrivacyContextSchema();
  // Tag 09 is field 1 as a 64-bit fixed value, (1 << 3) | 1. The eight zero bytes after it show
  // that a given 0 is written out and not dropped as a default.
  EXPECT_EQ(wt::Encode(PrivacyContextIdBuilder{.rand_lo = 0}.Build()), "09 00 00 00 00 00 00 00 00");
  const PrivacyContextId all = PrivacyContextIdBuilder{.rand_lo = 1, .rand_hi = 2, .quarter_hours_since_epoch = 3}.Build();
  EXPECT_EQ(all.rand_lo(), 1u);
  EXPECT_EQ(all.rand_hi(), 2u);
  // Finds the deprecated field by name, whereas the builder finds it by number 3. The test
  // therefore also catches a number that points at some other field.
  const auto* quarter = PrivacyContextId::descriptor()->FindFieldByName("quarter_hours_since_epoch");
  EXPECT_TRUE(all.GetReflection()->HasField(all, quarter));
  EXPECT_EQ(all.GetReflection()->GetInt32(all, quarter), 3);
  EXPECT_EQ(SetFieldCount(all), 3);
}

TEST(PrivacyContextBuildersTest, InternalAndHintsBuilders) {
  InitPrivacyContextSchema();
  // The optional holds a list here, but the list has no elements. A repeated field has no presence
  // of its own, so nothing reaches the encoding.
  const PrivacyContextInternal empty_list =
      PrivacyContextInternalBuilder{.in_process_metadata = std::vector<InProcessMetadata>{}}.Build();
  EXPECT_EQ(empty_list.in_process_metadata_size(), 0);
  EXPECT_EQ(wt::Encode(empty_list), "");
  EXPECT_EQ(wt::Encode(PrivacyContextInternalBuilder{.jls_flow_id = 0}.Build()), "11 00 00 00 00 00 00 00 00");

  TestingIntentMetadata testing;
  // An explicit false, so that the nested record has a present field to carry through the copy.
  testing.set_testing_intent(false);
  DarkLaunchEvaluation evaluation;
  evaluation.add_evaluation_ids(4);
  const PrivacyContextInternal all = PrivacyContextInternalBuilder{
      .in_process_metadata = std::vector<InProcessMetadata>{IN_PROCESS_METADATA_CSD_CUOT_MODIFIED},
      .jls_flow_id = 1,
      .jls_external_dedup_key = 0,
      .testing_intent_metadata = testing,
      .dark_launch_evaluation = evaluation}
                                         .Build();
  // Fields come out by number, not in builder order. 0A is the packed marker list, 11 the flow ID
  // 1 in little-endian, 1A the testing record with its explicit false (08 00), 22 the evaluation
  // with ID 4, and 2D the 32-bit key, still written although it is 0.
  EXPECT_EQ(wt::Encode(all), "0A 01 08 11 01 00 00 00 00 00 00 00 1A 02 08 00 22 03 0A 01 04 2D 00 00 00 00");

  EXPECT_EQ(wt::Encode(PersonalIntelligenceHintsBuilder{.personal_intelligence_hints_bitset = 0}.Build()), "08 00");
}

TEST(PrivacyContextBuildersTest, TraceBuilderKeepsTheLaterSituation) {
  InitPrivacyContextSchema();
  // Each conflicting row gives two members of one oneof, where setting the second clears the
  // first. The rows cover the first against the last member, a pair in the middle and two
  // neighbours; the last row gives no situation at all.
  const struct {
    const char* name;
    PrivacyContextTraceInfoBuilder builder;
    std::string situation;
  } kRows[] = {
      {"send request and user action",
       {.send_request = TraceInfo::UNARY_RILLET, .user_action = TraceInfo::CLASSIFICATION},
       "user_action"},
      {"receive request and send response",
       {.receive_request = TraceInfo::UNARY_RILLET, .send_response = TraceInfo::BIDI_RILLET},
       "send_response"},
      {"receive response over send response",
       {.send_response = TraceInfo::GRPC, .receive_response = TraceInfo::HTTP},
       "receive_response"},
      {"no situation", {.label = "Sending", .privacy_context = PrivacyContext(), .language = TraceInfo::GOLANG}, "not set"},
  };
  const auto* situation = TraceInfo::descriptor()->FindOneofByName("situation");
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const TraceInfo info = row.builder.Build();
    EXPECT_EQ(core::schema::OneofCaseName(info, situation), row.situation);
  }
  // Refers to the "no situation" row by position, so a row added before it would shift the index.
  const TraceInfo labelled = kRows[3].builder.Build();
  EXPECT_EQ(labelled.label(), "Sending");
  EXPECT_TRUE(labelled.has_privacy_context());
  EXPECT_EQ(labelled.language(), TraceInfo::GOLANG);
  // 0A 07 is the seven-byte label, 12 00 an empty privacy context that is nevertheless present,
  // and 18 03 the language. No situation field follows.
  EXPECT_EQ(wt::Encode(labelled), "0A 07 53 65 6E 64 69 6E 67 12 00 18 03");
}

}  // namespace
}  // namespace privacy::context
