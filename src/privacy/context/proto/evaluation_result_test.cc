// The policy evaluation counters: registration with their options, presence
// of each counter, and the record's encoding inside and outside a message set.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/evaluation_result.pb.h"
#include "privacy/context/proto/evaluation_result_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

// Checks the PolicyEvaluationResults schema and how its counters behave on the wire. Two tests
// read the generated descriptors for imports, options, declaration order and the message set
// extension. The others set counters through generated setters or reflection, compare the hex
// bytes and parse them back, with attention to a zero that was set as against a counter that was
// not. The tests call InitEvaluationResultSchema() before they use a descriptor or a record.
TEST(EvaluationResultSchemaTest, RegisteredWithImportsExtensionAndVettingStatus) {
  InitEvaluationResultSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/context/proto/evaluation_result.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wt::Imports(file), (std::vector<std::string>{"net/proto2/bridge/proto/message_set.proto",
                                                          "storage/datapol/annotations/proto/semantic_annotations.proto"}));
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");

  const auto* ext = pool->FindExtensionByName("privacy.context.PolicyEvaluationResults.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 525001346);
  EXPECT_EQ(ext->containing_type(), proto2::bridge::MessageSet::descriptor());
  EXPECT_EQ(ext->message_type(), PolicyEvaluationResults::descriptor());
  // Looking the number up on MessageSet must lead to the very same descriptor object as the lookup
  // by name. This number also serves as the type id inside an encoded message set.
  EXPECT_EQ(pool->FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 525001346), ext);
}

TEST(EvaluationResultSchemaTest, CountersInDeclarationOrderWithTheirOptions) {
  InitEvaluationResultSchema();
  const auto* type = PolicyEvaluationResults::descriptor();
  // Declaration order differs from numeric order: 5 sits between 2 and 3, and 25 between 20 and
  // 21. A new counter therefore goes into this list where it is declared, not where its number
  // would sort.
  EXPECT_EQ(wt::DeclaredNumbers(type), (std::vector<int>{1, 2, 5, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                         17, 18, 19, 20, 25, 21, 22, 23, 24, 26}));
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    SCOPED_TRACE(field->name());
    // Field 16 is the one bool among the int64 counters, and the one field without a semantic type
    // annotation.
    const bool counter = field->number() != 16;
    EXPECT_EQ(field->type(), counter ? google::protobuf::FieldDescriptor::TYPE_INT64
                                     : google::protobuf::FieldDescriptor::TYPE_BOOL);
    EXPECT_TRUE(field->has_presence());
    EXPECT_EQ(field->options().HasExtension(datapol::semantic_type), counter);
    if (counter) {
      EXPECT_EQ(field->options().GetExtension(datapol::semantic_type), datapol::ST_NOT_REQUIRED);
    }
    // The deprecated fields are exactly those numbered 15 or lower, wherever they are declared.
    EXPECT_EQ(field->options().deprecated(), field->number() <= 15);
  }
  EXPECT_EQ(type->FindFieldByNumber(16)->name(), "targeted_dravel_sampling_signal");
  EXPECT_EQ(type->FindFieldByNumber(1)->json_name(), "dma52ReturnRowAllowedCount");
  EXPECT_EQ(type->FindFieldByNumber(25)->json_name(), "policyCanReturnRedactedCount");
}

TEST(EvaluationResultSchemaTest, PresentZeroIsWrittenAndNegativeTakesTenBytes) {
  InitEvaluationResultSchema();
  PolicyEvaluationResults unset;
  EXPECT_EQ(wt::Encode(unset), "");
  EXPECT_FALSE(unset.has_policy_can_store_allowed_count());
  EXPECT_EQ(unset.policy_can_store_allowed_count(), 0);

  // A proto2 field that was set is written even when it holds its default. Field 17 has the tag 17
  // << 3 = 136, which is 88 01 as a varint. An int64 of -1 goes out as all 64 bits in groups of
  // seven, giving nine FF bytes and a final 01, ten in all after the tag.
  PolicyEvaluationResults zero;
  zero.set_policy_can_store_allowed_count(0);
  PolicyEvaluationResults negative;
  negative.set_policy_can_store_allowed_count(-1);
  PolicyEvaluationResults signal;
  signal.set_targeted_dravel_sampling_signal(true);
  wt::ExpectEncodings({
      {"present zero", zero, "88 01 00"},
      {"minus one", negative, "88 01 FF FF FF FF FF FF FF FF FF 01"},
      {"sampling signal", signal, "80 01 01"},
  });

  // Presence has to survive parsing as well: the counter that came in as zero reports as set,
  // while its denied counterpart stays unset.
  PolicyEvaluationResults back;
  ASSERT_TRUE(wt::ParsePartial("88 01 00", back));
  EXPECT_TRUE(back.has_policy_can_store_allowed_count());
  EXPECT_EQ(back.policy_can_store_allowed_count(), 0);
  EXPECT_FALSE(back.has_policy_can_store_denied_count());
}

TEST(EvaluationResultSchemaTest, DeprecatedCountersReachedThroughReflection) {
  InitEvaluationResultSchema();
  PolicyEvaluationResults results;
  const auto* field = PolicyEvaluationResults::descriptor()->FindFieldByName("dma52_return_row_allowed_count");
  ASSERT_NE(field, nullptr);
  // Reflection finds the field through its descriptor, so the test needs no generated accessor of
  // a deprecated field. Setting 0 this way still marks the field present, hence the bytes 08 00.
  results.GetReflection()->SetInt64(&results, field, 0);
  EXPECT_EQ(wt::Encode(results), "08 00");
  PolicyEvaluationResults back;
  ASSERT_TRUE(wt::ParsePartial("28 03", back));  // field 5, declared third
  // FindFieldByNumber takes the field number, not the position. Number 5 is at index 2 in this
  // message, and its varint tag is 5 << 3 = hex 28.
  const auto* failed = PolicyEvaluationResults::descriptor()->FindFieldByNumber(5);
  EXPECT_TRUE(back.GetReflection()->HasField(back, failed));
  EXPECT_EQ(back.GetReflection()->GetInt64(back, failed), 3);
}

TEST(EvaluationResultSchemaTest, RecordTravelsAsMessageSetItem) {
  InitEvaluationResultSchema();
  proto2::bridge::MessageSet set;
  set.MutableExtension(PolicyEvaluationResults::message_set_extension)->set_policy_can_store_allowed_count(1);
  // A message set item is a group: 0B opens it, 10 introduces the type id, 1A the payload and 0C
  // closes it. 82 C5 AB FA 01 is the varint of 525001346, the extension's number. The payload is
  // three bytes long, 88 01 01, which is field 17 set to 1.
  const char* kBytes = "0B 10 82 C5 AB FA 01 1A 03 88 01 01 0C";
  EXPECT_EQ(wt::Encode(set), kBytes);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes(kBytes)));
  ASSERT_TRUE(back.HasExtension(PolicyEvaluationResults::message_set_extension));
  const auto& typed = back.GetExtension(PolicyEvaluationResults::message_set_extension);
  EXPECT_TRUE(typed.has_policy_can_store_allowed_count());
  EXPECT_EQ(typed.policy_can_store_allowed_count(), 1);
}

}  // namespace
}  // namespace privacy::context
