// The policy analyzer configuration, the level ladder and the JavaScript enum
// options: registration, declaration order, reserved numbers, the ladder's
// order, closed-enum bytes and option reading.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "apps/security/rpcsecuritypolicy/presubmit/protos/analyzer_config.pb.h"
#include "apps/security/rpcsecuritypolicy/presubmit/protos/analyzer_config_schema.h"
#include "core/schema/schema_names.h"
#include "java/com/velmor/protobuf/contrib/j2cl/options/js_enum.pb.h"
#include "java/com/velmor/protobuf/contrib/j2cl/options/js_enum_schema.h"
#include "net/proto2/option_numbers.h"
#include "policytest/js_enum_holder.pb.h"
#include "security/context/proto/policy/rpc_security_level.pb.h"
#include "security/context/proto/policy/policy_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace rpcsp {
namespace {

using com::velmor::apps::security::rpcsecuritypolicy::presubmit::AnalyzerConfig;
using com::velmor::apps::security::rpcsecuritypolicy::presubmit::ApiServiceOptions;
using com::velmor::apps::security::rpcsecuritypolicy::presubmit::PodOptions;
using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;
using security::policy_testing::Imports;

// Paths under which the generated pool knows the schema files. They serve both as lookup keys and
// as expected import entries, so they must match the registered names character for character.
constexpr char kAnalyzerFile[] = "apps/security/rpcsecuritypolicy/presubmit/protos/analyzer_config.proto";
constexpr char kLadderFile[] = "security/context/proto/policy/rpc_security_level.proto";
constexpr char kJsEnumFile[] = "java/com/velmor/protobuf/contrib/j2cl/options/js_enum.proto";
constexpr char kDatapolFile[] = "storage/datapol/annotations/proto/semantic_annotations.proto";

TEST(AnalyzerConfigSchemaTest, RegisteredWithTheirImportsAndTypes) {
  // There is no separate call for the ladder file: it is an import of the analyzer file and has to
  // be in the pool once that is registered. The JavaScript enum options are not among those
  // imports and need their own call.
  com::velmor::apps::security::rpcsecuritypolicy::presubmit::InitAnalyzerConfigSchema();
  protobuf::contrib::j2cl::options::InitJsEnumSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* analyzer = pool->FindFileByName(kAnalyzerFile);
  const auto* ladder = pool->FindFileByName(kLadderFile);
  const auto* js_enum = pool->FindFileByName(kJsEnumFile);
  // All three pointers are checked before use, because the import checks below dereference them.
  ASSERT_NE(analyzer, nullptr);
  ASSERT_NE(ladder, nullptr);
  ASSERT_NE(js_enum, nullptr);
  EXPECT_EQ(Imports(analyzer), (std::vector<std::string>{kLadderFile, kDatapolFile}));
  EXPECT_EQ(Imports(ladder), std::vector<std::string>{kDatapolFile});
  EXPECT_EQ(Imports(js_enum), std::vector<std::string>{"google/protobuf/descriptor.proto"});

  // Message names in declaration order. The index in this list is also the index in the file
  // descriptor, so inserting a message in the middle of the schema means inserting it at the same
  // place here.
  const std::vector<std::string> messages = {
      "AnalyzerConfig", "ExemptJobFilter", "PodOptions",        "TextProtoOptions", "CobrinOptions", "FiorelOptions",
      "DravikOptions",  "ApiServiceOptions", "CadrinOptions", "FileJobMapping",   "JobInfo",       "ApiMapping"};
  // Asserted rather than expected, because the loop indexes the descriptor by this list's length
  // and would run past the end if the file had fewer messages.
  ASSERT_EQ(analyzer->message_type_count(), static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string full = "com.velmor.apps.security.rpcsecuritypolicy.presubmit." + messages[i];
    EXPECT_EQ(analyzer->message_type(static_cast<int>(i))->full_name(), full);
    // Lookup by full name and lookup by position must yield the same descriptor object, not just
    // equal names.
    EXPECT_EQ(pool->FindMessageTypeByName(full), analyzer->message_type(static_cast<int>(i)));
  }
  EXPECT_EQ(ladder->message_type_count(), 1);
  EXPECT_EQ(pool->FindEnumTypeByName("rpcsp.RpcSPLadder.Level"), RpcSPLadder::Level_descriptor());
  // RpcSPLadder has no fields and serves as a scope for its Level enum, which keeps the level
  // names out of the package namespace.
  EXPECT_EQ(RpcSPLadder::descriptor()->field_count(), 0);

  // The two options extend different descriptor option types, one for enums and one for one-ofs,
  // so each row names its extendee as well as its number.
  const struct {
    const char* name;
    const char* extendee;
    int number;
  } kExtensions[] = {
      {"protobuf.contrib.j2cl.options.generate_js_enum", "google.protobuf.EnumOptions",
       proto2::option_numbers::kGenerateJsEnum},
      {"protobuf.contrib.j2cl.options.generate_js_case_enum", "google.protobuf.OneofOptions",
       proto2::option_numbers::kGenerateJsCaseEnum},
  };
  for (const auto& c : kExtensions) {
    SCOPED_TRACE(c.name);
    const auto* ext = pool->FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
    // The reverse lookup, from extendee and number, must find the same extension. This is the path
    // a parser takes when it meets the number on the wire.
    EXPECT_EQ(pool->FindExtensionByNumber(ext->containing_type(), c.number), ext);
  }
  // The table above takes its numbers from these constants, so it would still pass if a constant
  // and the schema changed together. The literals here pin the actual wire numbers.
  EXPECT_EQ(proto2::option_numbers::kGenerateJsEnum, 13371);
  EXPECT_EQ(proto2::option_numbers::kGenerateJsCaseEnum, 13372);
}

TEST(AnalyzerConfigSchemaTest, DeclarationOrderReservedNamesAndFileOptions) {
  const auto* config = AnalyzerConfig::descriptor();
  // Field 14 is declared between 7 and 8, so the expected list is not sorted.
  EXPECT_EQ(wt::DeclaredNumbers(config), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 14, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(wt::ReservedNumbers(config), std::vector<int>{15});
  // Both number 15 and the name are reserved, which makes the schema compiler reject a new field
  // that takes either one.
  ASSERT_EQ(config->reserved_name_count(), 1);
  EXPECT_EQ(config->reserved_name(0), "onboarding_mode_pilot");
  EXPECT_TRUE(config->IsReservedName("onboarding_mode_pilot"));
  for (int i = 0; i < config->field_count(); ++i) {
    // Comparing two booleans checks both directions: minimum_rpcsp_level must be deprecated, and
    // no other field of the message may be.
    EXPECT_EQ(config->field(i)->options().deprecated(), config->field(i)->name() == "minimum_rpcsp_level")
        << config->field(i)->name();
  }
  EXPECT_EQ(config->FindFieldByName("minimum_rpcsp_ladder_level")->enum_type(), RpcSPLadder::Level_descriptor());

  EXPECT_EQ(wt::DeclaredNumbers(ApiServiceOptions::descriptor()), (std::vector<int>{5, 6, 3, 4}));
  EXPECT_EQ(wt::ReservedNumbers(ApiServiceOptions::descriptor()), (std::vector<int>{1, 2}));
  // The two JSON names differ by one letter, "Job" here and "Jobs" in PodOptions. JSON input
  // depends on these spellings, so they cannot be made uniform without breaking existing
  // configurations.
  EXPECT_EQ(ApiServiceOptions::descriptor()->FindFieldByNumber(3)->json_name(), "excludeJobPrefixes");
  EXPECT_EQ(PodOptions::descriptor()->FindFieldByNumber(3)->json_name(), "excludeJobsPrefixes");

  for (const auto* file : {config->file(), RpcSPLadder::descriptor()->file()}) {
    EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest") << file->name();
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE) << file->name();
  }
}

TEST(AnalyzerConfigSchemaTest, LadderOrdersLevelsAndStaysClosed) {
  const auto* level = RpcSPLadder::Level_descriptor();
  // The numbers leave gaps, such as 310, 320 and 330 between 300 and 400, so the numeric order can
  // serve as the order of the levels.
  EXPECT_EQ(wt::DeclaredNumbers(level), (std::vector<int>{0, 50, 100, 200, 300, 310, 320, 330, 400, 500}));
  EXPECT_EQ(level->value(0)->name(), "LEVEL_UNSPECIFIED");
  // The argument is a position, not a level number: index 9 is the tenth declared value, whose
  // number is 500.
  EXPECT_EQ(level->value(9)->name(), "L5_NO_UNILATERAL_ACCESS_BREAKGLASS_RESTRICTED");
  EXPECT_LT(RpcSPLadder::L3_FULL_AUDITING, RpcSPLadder::L3_3_HUMAN_ACCESS_RESTRICTIONS);
  EXPECT_LT(RpcSPLadder::L3_3_HUMAN_ACCESS_RESTRICTIONS, RpcSPLadder::L4_NO_UNILATERAL_ACCESS);
  EXPECT_EQ(RpcSPLadder::L3_3_HUMAN_ACCESS_RESTRICTIONS, 330);

  AnalyzerConfig empty;
  // An unset level reads as LEVEL_UNSPECIFIED, number 0, which sorts below L0_UNPROTECTED. Code
  // that compares minimums therefore treats "not configured" as lower than the lowest real level,
  // and needs the presence check to tell the two apart.
  EXPECT_FALSE(empty.has_minimum_rpcsp_ladder_level());
  EXPECT_EQ(empty.minimum_rpcsp_ladder_level(), RpcSPLadder::LEVEL_UNSPECIFIED);
  EXPECT_LT(empty.minimum_rpcsp_ladder_level(), RpcSPLadder::L0_UNPROTECTED);

  AnalyzerConfig set;
  set.set_use_analyzer(true);
  set.set_minimum_rpcsp_ladder_level(RpcSPLadder::L3_3_HUMAN_ACCESS_RESTRICTIONS);
  // 60 is the tag of field 12 as a varint. 330 splits into the low seven bits 4A, sent as CA with
  // the continuation bit, and the remaining 2, sent as 02.
  wt::ExpectEncodings({{"analyzer on with level 3.3", set, "08 01 60 CA 02"}});

  // 7 names no level: the field stays absent and the number travels on.
  AnalyzerConfig unknown;
  ASSERT_TRUE(wt::ParsePartial("60 07", unknown));
  EXPECT_FALSE(unknown.has_minimum_rpcsp_ladder_level());
  EXPECT_EQ(unknown.minimum_rpcsp_ladder_level(), RpcSPLadder::LEVEL_UNSPECIFIED);
  EXPECT_EQ(unknown.GetReflection()->GetUnknownFields(unknown).field_count(), 1);
  // The unknown number must be re-encoded byte for byte, so that rewriting a configuration does
  // not lose a level this schema does not know.
  EXPECT_EQ(wt::Encode(unknown), "60 07");
  // The descriptor form takes any integer and falls back to digits for 7. The next call passes the
  // enum value alone and needs no descriptor argument.
  EXPECT_EQ(core::schema::EnumValueName(level, 7), "7");
  EXPECT_EQ(core::schema::EnumValueName(RpcSPLadder::L3_FULL_AUDITING), "L3_FULL_AUDITING");
}

TEST(AnalyzerConfigSchemaTest, JsEnumOptionsReadThroughTheDescriptors) {
  using protobuf::contrib::j2cl::options::generate_js_case_enum;
  using protobuf::contrib::j2cl::options::generate_js_enum;
  EXPECT_TRUE(policytest::NativeJs_descriptor()->options().GetExtension(generate_js_enum));
  EXPECT_FALSE(policytest::PlainJs_descriptor()->options().GetExtension(generate_js_enum));
  // Reading false could also mean an explicit false. The presence check shows that PlainJs carries
  // no option at all.
  EXPECT_FALSE(policytest::PlainJs_descriptor()->options().HasExtension(generate_js_enum));
  EXPECT_FALSE(RpcSPLadder::Level_descriptor()->options().GetExtension(generate_js_enum));
  const auto* holder = policytest::CaseHolder::descriptor();
  // The one-of option is separate from the enum option and is read from the options of the one-of
  // itself, so one message can have a marked and an unmarked one-of side by side.
  EXPECT_TRUE(holder->FindOneofByName("kind")->options().GetExtension(generate_js_case_enum));
  EXPECT_FALSE(holder->FindOneofByName("other")->options().GetExtension(generate_js_case_enum));
}

}  // namespace
}  // namespace rpcsp
