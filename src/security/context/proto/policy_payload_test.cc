// The security-policy denial and error payloads: registration with their
// imports and message-set numbers, exact bytes, the one-of of requirements,
// the closed creation code, and strings with and without the UTF-8 check.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "net/proto2/bridge/message_set.h"
#include "security/context/proto/aap_denial_resolution.pb.h"
#include "security/context/proto/error_payload.pb.h"
#include "security/context/proto/httpsp_denial_resolution.pb.h"
#include "security/context/proto/policy_payload_schemas.h"
#include "security/context/proto/security_policy_requirements.pb.h"
#include "security/context/proto/unmet_client_specified_requirements.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace security::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using proto2::bridge::MessageSet;

// The process log up with its protobuf handler, and ERROR records captured.
logging::CapturedMessages& Start() {
  // The initializer runs once per process, in whichever test calls Start first, so the log, the
  // schemas and the capture are set up a single time and then shared.
  static auto* errors = [] {
    logging::InitLog();
    // The error payload is registered after the denial files, the unmet requirements and the
    // message set, and the unmet requirements after the requirements, so the tests call this one
    // function alone.
    InitErrorPayloadSchema();
    return &logging::CaptureRecordsOf(logging::Severity::kError);
  }();
  // Drains what setup or an earlier test logged, so the caller counts only its own records.
  errors->Take();
  return *errors;
}

TEST(PolicyPayloadTest, RegisteredWithImportsAndMessageSetNumbers) {
  Start();
  const struct {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> records;
  } kFiles[] = {
      {"security/context/proto/aap_denial_resolution.proto", {}, {"AAPDenialResolution"}},
      {"security/context/proto/httpsp_denial_resolution.proto", {}, {"HttpSPDenialResolution"}},
      {"security/context/proto/security_policy_requirements.proto",
       {"google/protobuf/empty.proto", "net/proto2/bridge/proto/message_set.proto"},
       {"SecurityPolicyRequirements", "SecurityPolicyRequirement"}},
      {"security/context/proto/unmet_client_specified_requirements.proto",
       {"security/context/proto/security_policy_requirements.proto"},
       {"UnmetClientSpecifiedRequirements"}},
      {"security/context/proto/error_payload.proto",
       {"security/context/proto/aap_denial_resolution.proto", "security/context/proto/httpsp_denial_resolution.proto",
        "security/context/proto/unmet_client_specified_requirements.proto",
        "net/proto2/bridge/proto/message_set.proto"},
       {"PolicyEnforcerErrorPayload", "PolicyEnforcerCreationErrorPayload"}},
  };
  // Imports and records are compared in declaration order, so reordering either in a schema file
  // fails here even when the set of names is unchanged.
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "security.context");
    EXPECT_EQ(wt::Imports(file), f.imports);
    // Fatal on a mismatch because the loop below indexes f.records by the descriptor's own count.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(f.records.size()));
    for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), f.records[i]);
  }
  const struct {
    int number;
    const char* record;
  } kItems[] = {
      {330835938, "security.context.PolicyEnforcerErrorPayload"},
      {518123380, "security.context.PolicyEnforcerCreationErrorPayload"},
      {525000824, "security.context.SecurityPolicyRequirements"},
  };
  // Each number must resolve to an extension of MessageSet that carries the record and is also
  // declared inside that same record, which is why type and scope are compared with one name.
  for (const auto& item : kItems) {
    const auto* ext = DescriptorPool::generated_pool()->FindExtensionByNumber(MessageSet::descriptor(), item.number);
    ASSERT_NE(ext, nullptr) << item.number;
    EXPECT_EQ(ext->message_type()->full_name(), item.record);
    EXPECT_EQ(ext->extension_scope()->full_name(), item.record);
  }
  // The numbers come in declaration order, 1, 3, 2, while the encoder writes them as 1, 2, 3; the
  // byte test for all three members relies on that difference.
  EXPECT_EQ(wt::DeclaredNumbers(PolicyEnforcerErrorPayload::descriptor()), (std::vector<int>{1, 3, 2}));
  // With no one-of, the denials and the unmet requirements can be set together in one payload.
  EXPECT_EQ(PolicyEnforcerErrorPayload::descriptor()->oneof_decl_count(), 0);
  EXPECT_TRUE(AAPDenialResolution::descriptor()->FindFieldByName("denial_id")->has_presence());
}

TEST(PolicyPayloadTest, RequirementKindIsOneOfEmptyFlags) {
  Start();
  SecurityPolicyRequirement rpcsp;
  // The flag is an empty message, so calling the mutable accessor is enough to select it; there is
  // no value to set.
  rpcsp.mutable_use_rpcsp();
  // 0A is field 1 with a length-delimited value and 00 its length: the presence of the field is
  // all the information it carries.
  EXPECT_EQ(wt::Encode(rpcsp), "0A 00");
  SecurityPolicyRequirement back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("0A 00")));
  EXPECT_EQ(back.kind_case(), SecurityPolicyRequirement::kUseRpcsp);

  SecurityPolicyRequirement replaced;
  replaced.mutable_use_rpcsp();
  // Selecting the second member clears the first, so only field 2 is left to encode, as 12 00.
  replaced.mutable_use_central_repo_rpcsp();
  EXPECT_FALSE(replaced.has_use_rpcsp());
  EXPECT_EQ(core::schema::OneofCaseName(replaced, SecurityPolicyRequirement::descriptor()->FindOneofByName("kind")),
            "use_central_repo_rpcsp");
  EXPECT_EQ(wt::Encode(replaced), "12 00");
}

// A message-set item is a group: 0B opens it, 10 precedes the type number as a varint, 1A precedes
// the length and bytes of the payload, and 0C closes it. For the denial, E2 CF E0 9D 01 is
// 330835938, and the five payload bytes 1A 03 0A 01 64 are field 3 holding a denial_id of "d".
TEST(PolicyPayloadTest, PayloadsInMessageSets) {
  Start();
  MessageSet requirements;
  requirements.MutableExtension(SecurityPolicyRequirements::message_set_extension)
      ->add_requirements()
      ->mutable_use_central_repo_rpcsp();

  // Members are set as fields 1, 3 and 2 on purpose: the expected bytes start with 0A, 12 and 1A,
  // so the order of the calls must not show in the output.
  PolicyEnforcerErrorPayload all;
  all.mutable_httpsp_denial_resolution()->add_denial_ids("a");
  all.mutable_aap_denial_resolution()->set_denial_id("d");
  all.mutable_unmet_client_specified_requirements()->set_explanation("x");

  MessageSet denial;
  denial.MutableExtension(PolicyEnforcerErrorPayload::message_set_extension)
      ->mutable_aap_denial_resolution()
      ->set_denial_id("d");

  MessageSet creation;
  creation.MutableExtension(PolicyEnforcerCreationErrorPayload::message_set_extension)
      ->set_code(PolicyEnforcerCreationErrorPayload::POLICY_ENFORCER_CREATION_ERROR_NO_POLICY);

  wt::ExpectEncodings({
      {"requirements", requirements, "0B 10 F8 C0 AB FA 01 1A 04 0A 02 12 00 0C"},
      {"all three members, in number order", all, "0A 03 0A 01 61 12 03 0A 01 78 1A 03 0A 01 64"},
      {"denial", denial, "0B 10 E2 CF E0 9D 01 1A 05 1A 03 0A 01 64 0C"},
      {"creation", creation, "0B 10 F4 DE 87 F7 01 1A 02 08 01 0C"},
  });

  // The way back: the item has to land in the typed extension, not among the unknown fields, which
  // HasExtension tells apart before the value is read.
  MessageSet decoded;
  ASSERT_TRUE(decoded.ParseFromString(wt::Bytes("0B 10 E2 CF E0 9D 01 1A 05 1A 03 0A 01 64 0C")));
  ASSERT_TRUE(decoded.HasExtension(PolicyEnforcerErrorPayload::message_set_extension));
  EXPECT_EQ(decoded.GetExtension(PolicyEnforcerErrorPayload::message_set_extension).aap_denial_resolution().denial_id(),
            "d");
}

// Works in a private pool that holds only the message-set file, so type number 330835938 has no
// extension there, whatever the other tests have registered. It therefore needs no call to Start.
TEST(PolicyPayloadTest, UnregisteredItemStaysOpaque) {
  google::protobuf::FileDescriptorProto file;
  MessageSet::descriptor()->file()->CopyTo(&file);
  DescriptorPool pool;
  // BuildFile returns null when an import is absent from the pool, so this also requires the
  // message-set file to stand on its own.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  // Declaration order matters: the message is destroyed before the factory that owns its
  // prototype, and the factory before the pool that owns the descriptors.
  google::protobuf::DynamicMessageFactory factory(&pool);
  const auto* type = pool.FindMessageTypeByName("proto2.bridge.MessageSet");
  ASSERT_NE(type, nullptr);
  std::unique_ptr<google::protobuf::Message> set(factory.GetPrototype(type)->New());
  const std::string bytes = wt::Bytes("0B 10 E2 CF E0 9D 01 1A 05 1A 03 0A 01 64 0C");
  ASSERT_TRUE(set->ParseFromString(bytes));
  // The whole item counts as one unknown field, and writing it back must reproduce the input byte
  // for byte.
  EXPECT_EQ(set->GetReflection()->GetUnknownFields(*set).field_count(), 1);
  EXPECT_EQ(set->SerializeAsString(), bytes);
}

TEST(PolicyPayloadTest, CreationCodeIsClosed) {
  Start();
  PolicyEnforcerCreationErrorPayload payload;
  // Field 1 with the value 7, which the enum does not declare. Parsing still succeeds; the value
  // goes to the unknown fields instead of the code.
  ASSERT_TRUE(payload.ParseFromString(wt::Bytes("08 07")));
  EXPECT_FALSE(payload.has_code());
  // An unset code reads as its default, so a reader that skips has_code cannot tell an undeclared
  // number from UNSPECIFIED.
  EXPECT_EQ(payload.code(), PolicyEnforcerCreationErrorPayload::POLICY_ENFORCER_CREATION_ERROR_UNSPECIFIED);
  const google::protobuf::UnknownFieldSet& unknown = payload.GetReflection()->GetUnknownFields(payload);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 7u);
  // The undeclared 7 is written back from the unknown fields, so passing the payload through this
  // binary does not lose it.
  EXPECT_EQ(wt::Encode(payload), "08 07");
  // Holds the enum to 0 and 1. Declaring 7 would also undo the premise of the checks above.
  EXPECT_EQ(wt::DeclaredNumbers(PolicyEnforcerCreationErrorPayload::PolicyEnforcerCreationErrorCode_descriptor()),
            (std::vector<int>{0, 1}));
}

TEST(PolicyPayloadTest, DenialIdentifierKeepsPresence) {
  AAPDenialResolution empty;
  empty.set_denial_id("");
  // A string set to empty is still written, as tag and zero length, while the untouched record
  // below encodes to nothing; that is how the two stay distinct on the wire.
  EXPECT_EQ(wt::Encode(empty), "0A 00");
  AAPDenialResolution back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("0A 00")));
  EXPECT_TRUE(back.has_denial_id());
  EXPECT_EQ(wt::Encode(AAPDenialResolution()), "");
}

TEST(PolicyPayloadTest, Utf8CheckedInDenialsOnly) {
  logging::CapturedMessages& errors = Start();
  // From here until the capture is read back, results are only stored. A fatal assertion in
  // between would leave the test with stderr still redirected.
  testing::internal::CaptureStderr();
  UnmetClientSpecifiedRequirements unmet;
  // FF FE is not valid UTF-8. The explanation field takes such bytes as they are, whereas the
  // denial fields below reject them.
  const bool unmetParsed = unmet.ParseFromString(wt::Bytes("0A 02 FF FE"));
  // Discards records from the parse above so the first denial starts from an empty list.
  errors.Take();
  const struct {
    std::unique_ptr<google::protobuf::Message> record;
    const char* field;
  } kDenials[] = {
      {std::make_unique<AAPDenialResolution>(), "security.context.AAPDenialResolution.denial_id"},
      {std::make_unique<HttpSPDenialResolution>(), "security.context.HttpSPDenialResolution.denial_ids"},
  };
  std::vector<bool> denialsParsed;
  std::vector<std::vector<std::string>> denialRecords;
  for (const auto& d : kDenials) {
    denialsParsed.push_back(d.record->ParseFromString(wt::Bytes("0A 02 FF FE")));
    // Taken after each parse, so every list belongs to exactly one field.
    denialRecords.push_back(errors.Take());
  }
  const std::string written = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(unmetParsed);
  EXPECT_EQ(unmet.explanation(), "\xff\xfe");
  for (size_t i = 0; i < std::size(kDenials); ++i) {
    SCOPED_TRACE(kDenials[i].field);
    EXPECT_FALSE(denialsParsed[i]);
    // Fatal because the next line reads the first record.
    ASSERT_EQ(denialRecords[i].size(), 1u) << "the library's message as an ERROR record";
    EXPECT_NE(denialRecords[i][0].find(kDenials[i].field), std::string::npos) << denialRecords[i][0];
  }
  // The bracketed prefix marks the library's own stderr output; its absence shows that the message
  // went through the log handler instead.
  EXPECT_EQ(written.find("[libprotobuf"), std::string::npos) << written;
}

}  // namespace
}  // namespace security::context
