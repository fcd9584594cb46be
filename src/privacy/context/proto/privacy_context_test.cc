// The privacy context's schema files: registration with imports and options,
// declaration orders and enums, presence, open and closed enums, and the trace
// record inside a message set.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/personal_intelligence_hints.pb.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/context/proto/privacy_context_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using TraceInfo = PrivacyContextTraceInfo;

// Checks six related schema files, from their registration down to exact bytes. This helper turns
// a short name into a descriptor from the generated pool, or null if the file is not registered,
// and the first test uses it to walk all six. The next test covers declaration order, presence,
// JSON names and enum names; the rest encode and parse records to show how zero values, undeclared
// enum numbers, arbitrary label bytes and message-set items behave. Each test registers the schema
// before it touches a type, so none depends on another having run.
const google::protobuf::FileDescriptor* ContextFile(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/" + name + ".proto");
}

TEST(PrivacyContextSchemaTest, SixFilesRegisteredWithTheirImports) {
  InitPrivacyContextSchema();
  const std::string kAnnotations = "storage/datapol/annotations/proto/semantic_annotations.proto";
  // messages and enums count top-level declarations only, so privacy_context has 0 enums although
  // its messages contain some. vetted does not follow from the imports: privacy_context_internal
  // imports the annotations but carries no vetting status.
  const struct {
    const char* name;
    std::vector<std::string> imports;
    int messages;
    int enums;
    bool vetted;
  } kFiles[] = {
      {"privacy_context",
       {"privacy/data_governance/attributes/proto/ddt.proto", "privacy/ptoken/public/core/request_context.proto",
        "privacy/ptoken/public/core/sot_mappings.proto", "privacy/context/proto/privacy_context_id.proto",
        "privacy/context/proto/privacy_context_internal.proto", "privacy/context/proto/evaluation_result.proto",
        "privacy/context/proto/compliance_policy_context.proto", "net/proto2/bridge/proto/message_set.proto",
        kAnnotations},
       4,
       0,
       true},
      {"privacy_context_id", {kAnnotations}, 1, 0, true},
      {"privacy_context_internal",
       {"privacy/context/proto/dark_launch_evaluation.proto", "privacy/context/proto/in_process_metadata.proto",
        "privacy/context/proto/testing_intent_metadata.proto", kAnnotations},
       1,
       0,
       false},
      {"testing_intent_metadata", {}, 1, 0, false},
      {"personal_intelligence_hints", {}, 1, 1, false},
      {"in_process_metadata", {}, 0, 1, false},
  };
  for (const auto& row : kFiles) {
    SCOPED_TRACE(row.name);
    const auto* file = ContextFile(row.name);
    // Ends the whole test at the first missing file, because the checks after it dereference the
    // descriptor.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(wt::Imports(file), row.imports);
    EXPECT_EQ(file->message_type_count(), row.messages);
    EXPECT_EQ(file->enum_type_count(), row.enums);
    EXPECT_EQ(file->package(), "privacy.context");
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
    // Reading an option extension that was never set yields its default, so the unvetted files
    // compare equal to the empty string.
    EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), row.vetted ? "latest" : "");
  }
  // Five enums of the context file, all nested.
  int nested_enums = 0;
  // enum_type_count covers the enums declared directly inside a message. By the kEnums table in
  // the next test, PrivacyContext has one, the trace record three and PrivacyContextTallyzFields
  // one, which leaves none for PrivacyContextGrpcParts.
  for (const auto* type : {PrivacyContext::descriptor(), TraceInfo::descriptor(),
                           PrivacyContextGrpcParts::descriptor(), PrivacyContextTallyzFields::descriptor()}) {
    nested_enums += type->enum_type_count();
  }
  EXPECT_EQ(nested_enums, 5);
  // This message has no fields and serves as a scope for its nested enum.
  EXPECT_EQ(PrivacyContextTallyzFields::descriptor()->field_count(), 0);

  const auto* pool = DescriptorPool::generated_pool();
  const auto* ext = pool->FindExtensionByName("privacy.context.PrivacyContextTraceInfo.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 391707468);
  // These two checks fix both ends of the extension: the type it extends and the type it carries.
  // Finding it by name alone would not show that a message set can hold it.
  EXPECT_EQ(ext->containing_type(), proto2::bridge::MessageSet::descriptor());
  EXPECT_EQ(ext->message_type(), TraceInfo::descriptor());
  EXPECT_EQ(PrivacyContextId::descriptor()->options().GetExtension(datapol::msg_semantic_type), datapol::ST_SESSION_ID);
}

TEST(PrivacyContextSchemaTest, FieldsAndEnumsInDeclarationOrder) {
  InitPrivacyContextSchema();
  EXPECT_EQ(wt::DeclaredNumbers(PrivacyContext::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // Field 5 is declared between 2 and 3, so the expected list is deliberately out of numeric
  // order; sorting it would break the check.
  EXPECT_EQ(wt::DeclaredNumbers(PrivacyContextInternal::descriptor()), (std::vector<int>{1, 2, 5, 3, 4}));
  EXPECT_EQ(wt::DeclaredNumbers(PrivacyContextId::descriptor()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wt::DeclaredNumbers(PrivacyContextGrpcParts::descriptor()), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(wt::DeclaredNumbers(TraceInfo::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto* situation = TraceInfo::descriptor()->FindOneofByName("situation");
  ASSERT_NE(situation, nullptr);
  ASSERT_EQ(situation->field_count(), 5);
  // The oneof holds the consecutive fields 4 to 8: index 0 is number 4 and index 4 is number 8.
  // The size check above keeps the index in range.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(situation->field(i)->number(), 4 + i);

  const auto* id = PrivacyContextId::descriptor();
  EXPECT_EQ(id->FindFieldByNumber(1)->type(), google::protobuf::FieldDescriptor::TYPE_FIXED64);
  EXPECT_EQ(id->FindFieldByNumber(2)->type(), google::protobuf::FieldDescriptor::TYPE_FIXED64);
  EXPECT_EQ(id->FindFieldByNumber(3)->type(), google::protobuf::FieldDescriptor::TYPE_INT32);
  // Index 2 is field number 3, because this message declares its fields as 1, 2, 3. It is the only
  // one marked deprecated.
  for (int i = 0; i < id->field_count(); ++i) EXPECT_EQ(id->field(i)->options().deprecated(), i == 2);
  const auto* internal = PrivacyContextInternal::descriptor();
  EXPECT_TRUE(internal->FindFieldByNumber(1)->is_packed());
  EXPECT_EQ(internal->FindFieldByNumber(2)->options().GetExtension(datapol::semantic_type), datapol::ST_NOT_REQUIRED);
  // HasExtension is needed here, since GetExtension returns the default for an unset option and
  // could not show that the annotation is absent.
  EXPECT_FALSE(internal->FindFieldByNumber(5)->options().HasExtension(datapol::semantic_type));
  // With presence, a field set to 0 differs from one never set, and the zero is written to the
  // wire. The encoding tests below rely on this distinction.
  EXPECT_TRUE(internal->FindFieldByNumber(2)->has_presence());
  EXPECT_TRUE(internal->FindFieldByNumber(5)->has_presence());
  EXPECT_EQ(TestingIntentMetadata::descriptor()->field(0)->has_presence(), true);

  // JSON names are part of the format for JSON readers. Field 5 of the internal record shows the
  // usual derivation: jls_external_dedup_key becomes jlsExternalDedupKey.
  const struct {
    const google::protobuf::FieldDescriptor* field;
    const char* json;
  } kJson[] = {
      {PrivacyContext::descriptor()->FindFieldByNumber(5), "policyEvaluationResults"},
      {PrivacyContext::descriptor()->FindFieldByNumber(6), "pcInternal"},
      {id->FindFieldByNumber(3), "quarterHoursSinceEpoch"},
      {internal->FindFieldByNumber(5), "jlsExternalDedupKey"},
  };
  for (const auto& row : kJson) EXPECT_EQ(row.field->json_name(), row.json);

  // A name's position in its row is also its expected number, so these enums must run from 0
  // without gaps. A new value goes at the end of its row.
  const struct {
    const google::protobuf::EnumDescriptor* type;
    std::vector<std::string> names;
  } kEnums[] = {
      {PrivacyContext::Reason_descriptor(),
       {"OTHER_REASON", "FORWARD_PROPAGATION_REASON", "BACKWARD_PROPAGATION_REASON", "SUT_DEBUG_REASON",
        "USER_ACTION_GET_SOT", "VOSKARD_GET", "GET_REDACTED_REASON", "GET_PREQUEST_REASON",
        "PTOKEN_ENFORCEMENT_REASON", "GET_POLICY_EVALUTION_RESULT_REASON", "VOSKARD_GET_WITH_REDACTED_SOT",
        "GET_PC_INTERNAL_REASON", "GET_COMPLIANCE_POLICY_REASON"}},
      {TraceInfo::Language_descriptor(), {"LANGUAGE_UNKNOWN", "CPP", "JAVA", "GOLANG", "JNI"}},
      {TraceInfo::Protocol_descriptor(),
       {"PROTOCOL_UNKNOWN", "UNARY_RILLET", "BIDI_RILLET", "GRPC", "HTTP", "BRAMBLET"}},
      {TraceInfo::UserAction_descriptor(), {"USER_ACTION_UNKNOWN", "CLASSIFICATION"}},
      {PrivacyContextTallyzFields::ComplianceControlsType_descriptor(),
       {"COMPLIANCE_CONTROLS_TYPE_UNSPECIFIED", "ALDUNE_PRIMARY", "ALDUNE_NON_PRIMARY", "QUILLOP_PRIMARY", "VISITOR",
        "QUILLOP_NON_PRIMARY", "ADS_RESOLVED"}},
      {InProcessMetadata_descriptor(),
       {"IN_PROCESS_METADATA_UNSPECIFIED",
        "IN_PROCESS_METADATA_SEMANTIC_PURPOSE_SET",
        "IN_PROCESS_METADATA_DMA52_PROCESSING_TYPE_MODIFIED",
        "IN_PROCESS_METADATA_DARK_LAUNCH_SEMANTIC_PURPOSE_SET",
        "IN_PROCESS_METADATA_POE_ENFORCED_RETURN_POLICIES_MODIFIED",
        "IN_PROCESS_METADATA_IS_LIMITED_MANUAL_ACCESS_MODIFIED",
        "IN_PROCESS_METADATA_IS_VELMOR_CLOUD_PLATFORM_INFRA_MODIFIED",
        "IN_PROCESS_METADATA_AI_AGENT_INITIATED_FLOW_MODIFIED",
        "IN_PROCESS_METADATA_CSD_CUOT_MODIFIED",
        "IN_PROCESS_METADATA_DARK_LAUNCH_DMA52_CROSS_USE_OFFERED_TOGETHER_SET",
        "IN_PROCESS_METADATA_DARK_LAUNCH_PROCESSING_PURPOSE_SET",
        "IN_PROCESS_METADATA_IS_SUSPICIOUS_FOR_SEARCH_MODIFIED",
        "IN_PROCESS_METADATA_DARK_LAUNCH_ORIGIN_ASSOCIATED_PRODUCT_ID_SET",
        "IN_PROCESS_METADATA_IS_ADS_ASSOCIATED_MODIFIED",
        "IN_PROCESS_METADATA_DARK_LAUNCH_LIMITED_MANUAL_ACCESS_MODIFIED",
        "IN_PROCESS_METADATA_DARK_LAUNCH_CLOUD_PROCESSING_INFRASTRUCTURE_MODIFIED",
        "IN_PROCESS_METADATA_IS_PULMET_WEBAPI_REQUEST_MODIFIED",
        "IN_PROCESS_METADATA_IS_PULMET_SOCIAL_REQUEST_MODIFIED"}},
  };
  for (const auto& row : kEnums) {
    SCOPED_TRACE(row.type->full_name());
    // The sizes must agree before the loop, which uses the descriptor's count to index row.names.
    ASSERT_EQ(row.type->value_count(), static_cast<int>(row.names.size()));
    for (int i = 0; i < row.type->value_count(); ++i) {
      EXPECT_EQ(row.type->value(i)->number(), i);
      EXPECT_EQ(row.type->value(i)->name(), row.names[i]);
    }
  }
  EXPECT_EQ(core::schema::EnumValueName(TraceInfo::UNARY_RILLET), "UNARY_RILLET");
  EXPECT_EQ(core::schema::EnumValueName(TraceInfo::BIDI_RILLET), "BIDI_RILLET");
  // Reason has 13 names, numbered 0 to 12, so 13 is the first number without one and comes back as
  // decimal text.
  EXPECT_EQ(core::schema::EnumValueName(PrivacyContext::Reason_descriptor(), 13), "13");
}

TEST(PrivacyContextSchemaTest, EncodingsByteForByte) {
  InitPrivacyContextSchema();
  PrivacyContextId lo_zero;
  // An explicit zero in a field with presence is still written. The tag 09 is field 1 with wire
  // type 1, followed by eight bytes whatever the value.
  lo_zero.set_rand_lo(0);
  PrivacyContextInternal flow_one;
  flow_one.set_jls_flow_id(1);
  PrivacyContextInternal flow_max;
  // With a fixed-width field the largest value takes the same eight bytes as 1; as a varint it
  // would take ten.
  flow_max.set_jls_flow_id(UINT64_MAX);
  PrivacyContextInternal dedup_one;
  // The expected tag 2D is (5 << 3) | 5, a four-byte fixed value, so the 1 appears as 01 00 00 00,
  // lowest byte first.
  dedup_one.set_jls_external_dedup_key(1);
  PrivacyContext empty;
  // The identifier takes nine bytes, one for the tag and eight for the value, hence the length 09
  // after the tag 22, which is field 4 as a nested message.
  PrivacyContext with_id;
  *with_id.mutable_id() = lo_zero;
  PrivacyContextInternal markers;
  markers.add_in_process_metadata(IN_PROCESS_METADATA_SEMANTIC_PURPOSE_SET);
  // 99 lies beyond the declared values, which end at 17. The enum is open, so the number stays in
  // the list and is written like any other, as hexadecimal 63.
  markers.add_in_process_metadata(static_cast<InProcessMetadata>(99));
  wt::ExpectEncodings({
      {"identifier with rand_lo 0", lo_zero, "09 00 00 00 00 00 00 00 00"},
      {"flow id 1", flow_one, "11 01 00 00 00 00 00 00 00"},
      {"largest flow id", flow_max, "11 FF FF FF FF FF FF FF FF"},
      {"dedup key 1", dedup_one, "2D 01 00 00 00"},
      {"empty context", empty, ""},
      {"context with that identifier", with_id, "22 09 09 00 00 00 00 00 00 00 00"},
      {"markers with an unnamed number", markers, "0A 02 01 63"},
  });

  PrivacyContextId id;
  ASSERT_TRUE(wt::ParsePartial("09 00 00 00 00 00 00 00 00", id));
  const auto* reflection = id.GetReflection();
  EXPECT_TRUE(id.has_rand_lo());
  EXPECT_FALSE(id.has_rand_hi());
  // Reflection asks about the deprecated field 3 by number, without calling its generated
  // accessor.
  EXPECT_FALSE(reflection->HasField(id, PrivacyContextId::descriptor()->FindFieldByNumber(3)));
  EXPECT_FALSE(empty.has_id());
  // Reading an unset submessage returns a default instance with zero fields, so id() needs no
  // check first, but the zeros alone cannot tell an absent identifier from one set to zero.
  EXPECT_EQ(empty.id().rand_lo(), 0u);
  EXPECT_EQ(empty.id().rand_hi(), 0u);

  PrivacyContextInternal back;
  ASSERT_TRUE(wt::ParsePartial("0A 02 01 63", back));
  ASSERT_EQ(back.in_process_metadata_size(), 2);
  EXPECT_EQ(back.in_process_metadata(1), 99);
  // A parser has to accept both list forms, even mixed in one message. The first input repeats tag
  // 08 for each element; the second gives 1 that way and then 2 in a packed block of length 1.
  // Elements are appended in wire order.
  for (const char* hex : {"08 01 08 02", "08 01 0A 01 02"}) {
    SCOPED_TRACE(hex);
    PrivacyContextInternal list;
    ASSERT_TRUE(wt::ParsePartial(hex, list));
    EXPECT_EQ(std::vector<int>(list.in_process_metadata().begin(), list.in_process_metadata().end()),
              (std::vector<int>{1, 2}));
  }
}

TEST(PrivacyContextSchemaTest, TraceRecordKeepsUnnamedNumbersAmongUnknownFields) {
  InitPrivacyContextSchema();
  // The tags are those of fields 3, 4 and 8, each with the value 9. The trace record's enums end
  // at 4, 5 and 1, so 9 is undeclared in all of them.
  for (const char* hex : {"18 09", "20 09", "40 09"}) {
    SCOPED_TRACE(hex);
    TraceInfo info;
    ASSERT_TRUE(wt::ParsePartial(hex, info));
    // These enums are closed, unlike the marker list above: an undeclared number does not set its
    // field or select a member of the oneof.
    EXPECT_FALSE(info.has_language());
    EXPECT_EQ(info.situation_case(), TraceInfo::SITUATION_NOT_SET);
    EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 1);
    // The value is kept as an unknown field, so parsing and encoding again loses nothing, and a
    // record from a newer schema can pass through intact.
    EXPECT_EQ(wt::Encode(info), hex);
  }
}

TEST(PrivacyContextSchemaTest, LabelTakesAnyBytesWithoutALibraryReport) {
  // Both set-up calls come before the capture, so anything they print stays out of the text
  // examined below.
  logging::InitLog();
  InitPrivacyContextSchema();
  ::testing::internal::CaptureStderr();
  TraceInfo info;
  // The label is one byte, FF, which is not valid UTF-8. The result goes into a local instead of
  // an ASSERT, because an early return here would leave stderr captured.
  const bool parsed = wt::ParsePartial("0A 01 FF", info);
  const std::string encoded = wt::Encode(info);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(parsed);
  EXPECT_EQ(info.label(), "\xFF");
  EXPECT_EQ(encoded, "0A 01 FF");
  // The search looks for the prefix of the protobuf library's own log lines, so other output on
  // stderr does not fail the test.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

TEST(PrivacyContextSchemaTest, TraceRecordTravelsAsMessageSetItem) {
  InitPrivacyContextSchema();
  proto2::bridge::MessageSet set;
  set.MutableExtension(TraceInfo::message_set_extension)->set_label("Sending");
  // A message-set item is a group: 0B opens it and 0C closes it. 10 introduces the type id, where
  // CC F6 E3 BA 01 is the varint for 391707468, the extension number checked earlier. 1A 09
  // introduces nine bytes of record: 0A 07 and the seven letters of the label.
  const char* kBytes = "0B 10 CC F6 E3 BA 01 1A 09 0A 07 53 65 6E 64 69 6E 67 0C";
  EXPECT_EQ(wt::Encode(set), kBytes);
  proto2::bridge::MessageSet back;
  // Parsing starts from the literal bytes, not from the output of set, so reading is checked
  // independently of writing.
  ASSERT_TRUE(back.ParseFromString(wt::Bytes(kBytes)));
  ASSERT_TRUE(back.HasExtension(TraceInfo::message_set_extension));
  EXPECT_EQ(back.GetExtension(TraceInfo::message_set_extension).label(), "Sending");

  TraceInfo info;
  info.set_send_request(TraceInfo::UNARY_RILLET);
  // Both fields belong to the same oneof, so this call clears send_request. The encoding then
  // holds field 8 alone: the tag 8 << 3 = 64, hexadecimal 40, and the value 1.
  info.set_user_action(TraceInfo::CLASSIFICATION);
  EXPECT_EQ(info.situation_case(), TraceInfo::kUserAction);
  EXPECT_FALSE(info.has_send_request());
  EXPECT_EQ(wt::Encode(info), "40 01");
}

TEST(PrivacyContextSchemaTest, HintsBitsetPresentAtZero) {
  InitPrivacyContextSchema();
  PersonalIntelligenceHints zero;
  // Setting 0 marks the field present, which costs the two bytes 08 00. A reader can thus tell an
  // empty bitset from one that was never supplied, which encodes to nothing.
  zero.set_personal_intelligence_hints_bitset(0);
  PersonalIntelligenceHints absent;
  wt::ExpectEncodings({{"present zero", zero, "08 00"}, {"absent", absent, ""}});
}

}  // namespace
}  // namespace privacy::context
