// The data-access log components and the administrative access-control
// authorization info as the pool registers them: presence, open and closed
// enums, unknown numbers, one-ofs, the declared extension slots and the
// access-metadata extension.
#include "logs/proto/data_access/data_access_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "logs/proto/data_access/admin_access_control_authorization_info.pb.h"
#include "logs/proto/data_access/app_specific_resources.pb.h"
#include "logs/proto/data_access/applied_annotations.pb.h"
#include "logs/proto/data_access/cloud_resource.pb.h"
#include "logs/proto/data_access/iam_authorization_info.pb.h"
#include "logs/proto/data_access/ingest_info.pb.h"
#include "logs/proto/data_access/loggable_data_governance_annotations.pb.h"
#include "logs/proto/data_access/metadata/access_metadata.pb.h"
#include "logs/proto/data_access/metadata/access_metadata_schema.h"
#include "logs/proto/data_access/tenant.pb.h"
#include "net/proto2/option_numbers.h"
#include "net/proto2/options.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace security::data_access {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using security::wire_testing::Bytes;
using security::wire_testing::Imports;
using security::wire_testing::Encode;
using security::wire_testing::Hex;

// Registration happens in these Init calls, so tests that ignore the returned pool still call this
// first for its effect. It runs again on each call, even inside a loop over files, so the Init
// functions must tolerate being repeated.
const DescriptorPool& Pool() {
  InitAppSpecificResourcesSchema();
  InitAppliedAnnotationsSchema();
  InitIamAuthorizationInfoSchema();
  InitIngestInfoSchema();
  aap::InitAccessMetadataSchema();
  proto2::InitOptions();
  return *DescriptorPool::generated_pool();
}


// Starts at 1 for the type itself and adds the result for each nested type, at whatever depth. A
// message with two nested messages, one of which nests a third, gives 1 + 1 + (1 + 1) = 4.
int CountMessages(const Descriptor* type) {
  int n = 1;
  for (int i = 0; i < type->nested_type_count(); ++i) n += CountMessages(type->nested_type(i));
  return n;
}

// Counts only enums declared inside the message or its nested messages. Enums at file level belong
// to no message, so the caller has to add them.
int CountEnums(const Descriptor* type) {
  int n = type->enum_type_count();
  for (int i = 0; i < type->nested_type_count(); ++i) n += CountEnums(type->nested_type(i));
  return n;
}

// The numbers of `message`'s unknown fields, in order.
std::vector<int> UnknownNumbers(const Message& message) {
  // Looks at the top level only: unknown fields inside a submessage stay in that submessage's own
  // set. A number that occurs twice on the wire is listed twice.
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  std::vector<int> out;
  for (int i = 0; i < unknown.field_count(); ++i) out.push_back(unknown.field(i).number());
  return out;
}

TEST(DataAccessComponentsTest, FilesAreRegisteredWithTheirImports) {
  const std::string dir = "logs/proto/data_access/";
  const std::string datapol = "storage/datapol/annotations/proto/semantic_annotations.proto";
  const std::string mirror = "net/proto2/proto/mirror_options.proto";
  const struct {
    std::string file;
    FileDescriptor::Syntax syntax;
    std::vector<std::string> imports;
    // False means the file must not carry the vetting option at all. access_metadata.proto is the
    // one such row.
    bool vetted;
  } files[] = {
      {dir + "method_type.proto", FileDescriptor::SYNTAX_PROTO3, {datapol}, true},
      {dir + "tenant.proto", FileDescriptor::SYNTAX_PROTO3, {datapol}, true},
      {dir + "cloud_resource.proto", FileDescriptor::SYNTAX_PROTO2, {"google/protobuf/descriptor.proto", datapol},
       true},
      {dir + "app_specific_resources.proto", FileDescriptor::SYNTAX_PROTO2,
       {dir + "cloud_resource.proto", mirror, datapol}, true},
      {dir + "loggable_data_governance_annotations.proto", FileDescriptor::SYNTAX_PROTO3,
       {"privacy/data_governance/attributes/proto/classification.proto",
        "privacy/data_governance/attributes/proto/identifiers.proto", datapol},
       true},
      {dir + "applied_annotations.proto", FileDescriptor::SYNTAX_PROTO3,
       {dir + "loggable_data_governance_annotations.proto", datapol}, true},
      {dir + "loggable_iam_authority.proto", FileDescriptor::SYNTAX_PROTO2,
       {"security/credentials/proto/iam_request_attributes.proto", "security/credentials/proto/principal.proto",
        datapol},
       true},
      {dir + "iam_authorization_info.proto", FileDescriptor::SYNTAX_PROTO3,
       {dir + "loggable_iam_authority.proto", datapol}, true},
      {dir + "ingest_info.proto", FileDescriptor::SYNTAX_PROTO2, {"logs/eventid/eventid.proto", datapol}, true},
      {dir + "admin_access_control_authorization_info.proto", FileDescriptor::SYNTAX_PROTO2,
       {dir + "method_type.proto", dir + "tenant.proto", mirror, datapol, "util/task/status.proto"}, true},
      {dir + "metadata/access_metadata.proto", FileDescriptor::SYNTAX_PROTO2,
       {dir + "admin_access_control_authorization_info.proto", mirror}, false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* file = Pool().FindFileByName(f.file);
    // The checks below dereference the file, so a missing one ends the whole test here, including
    // the counts after the loop.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), f.syntax);
    // Compares whole lists, so an import added to or dropped from the schema fails here until its
    // row is changed. The names in a row must stand in the order that Imports returns them.
    EXPECT_EQ(Imports(file), f.imports);
    // Presence is tested apart from the value because GetExtension on an unset option quietly
    // returns the default.
    EXPECT_EQ(file->options().HasExtension(datapol::file_vetting_status), f.vetted);
    if (f.vetted) {
      EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
    }
  }
  const FileDescriptor* admin = AdminAccessControlAuthorizationInfo::descriptor()->file();
  int messages = 0;
  // Begins with the file-level enums, which CountEnums does not see.
  int enums = admin->enum_type_count();
  for (int i = 0; i < admin->message_type_count(); ++i) {
    messages += CountMessages(admin->message_type(i));
    enums += CountEnums(admin->message_type(i));
  }
  // Both totals include nested types, so adding a message or enum at whatever depth changes them.
  EXPECT_EQ(messages, 7);
  EXPECT_EQ(enums, 10);
  const FileDescriptor* metadata = aap::AccessMetadata::descriptor()->file();
  EXPECT_EQ(metadata->message_type_count(), 1);
  ASSERT_EQ(metadata->extension_count(), 1);
  EXPECT_EQ(metadata->extension(0)->full_name(), "aap.access_metadata");
  // For an extension, containing_type() is the message being extended, not the scope in which the
  // extension is declared.
  EXPECT_EQ(metadata->extension(0)->containing_type(), AdminAccessControlAuthorizationInfo::descriptor());
  EXPECT_EQ(metadata->extension(0)->number(), 7);

  // The option is declared inside CloudResource, hence the message name in its full name, yet it
  // extends FieldOptions. Comparing its number with the shared constant keeps the schema and
  // option_numbers.h from drifting apart.
  const auto* path = Pool().FindExtensionByName("security.data_access.asr.CloudResource.path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->containing_type(), google::protobuf::FieldOptions::descriptor());
  EXPECT_EQ(path->number(), proto2::option_numbers::kCloudResourcePath);
  EXPECT_EQ(path->type(), google::protobuf::FieldDescriptor::TYPE_STRING);

  // These lists are not in ascending order: 3, 7 and 9 come before 4. They follow the order given
  // by DeclaredNumbers, so do not sort them.
  EXPECT_EQ(security::wire_testing::DeclaredNumbers(asr::CloudResource::descriptor()),
            (std::vector<int>{3, 7, 9, 4, 5, 6, 8, 10, 11, 12, 13}));
  // Fields take up 3 to 13 without a gap, and 14 is reserved, so a new field cannot use 14.
  EXPECT_EQ(security::wire_testing::ReservedNumbers(asr::CloudResource::descriptor()), std::vector<int>{14});
  EXPECT_EQ(security::wire_testing::DeclaredNumbers(IamAuthorizationInfo::descriptor()),
            (std::vector<int>{1, 4, 2, 3, 5}));
  EXPECT_EQ(security::wire_testing::DeclaredNumbers(AuthDecision::descriptor()),
            (std::vector<int>{1, 7, 2, 3, 4, 5, 6}));
}

TEST(DataAccessComponentsTest, SemanticTypes) {
  Pool();
  const struct {
    const Descriptor* type;
    const char* field;
    datapol::SemanticType want;
  } fields[] = {
      {asr::CloudResource::descriptor(), "project_number", datapol::ST_ALDUNE_ID},
      {asr::CloudResource::descriptor(), "project_id", datapol::ST_ALDUNE_ID},
      {asr::CloudResource::descriptor(), "tamsel_app_id", datapol::ST_IDENTIFYING_ID},
      {asr::CloudResource::descriptor(), "resource_name", datapol::ST_IDENTIFYING_ID},
      {asr::FleckorResource::descriptor(), "instance_name", datapol::ST_IDENTIFYING_ID},
      {asr::FleckorResource::descriptor(), "effective_database_user", datapol::ST_IDENTIFYING_ID},
      {asr::ResourceAlias::descriptor(), "resource_name", datapol::ST_IDENTIFYING_ID},
      {IngestInfo::descriptor(), "ingest_sequence_num", datapol::ST_NOT_REQUIRED},
      {IngestInfo::descriptor(), "ingest_time_usec", datapol::ST_TIMESTAMP},
      {IngestInfo::descriptor(), "ingest_server_wexnet", datapol::ST_NETWORK_ENDPOINT},
      {AuthDecision::LoggableAdministrativeAccessControl::descriptor(), "mpa_reviewers", datapol::ST_USERNAME},
      {AuthDecision::LoggableAdministrativeAccessControl::descriptor(), "mpa_emergency_reviewers",
       datapol::ST_USERNAME},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    const auto* field = f.type->FindFieldByName(f.field);
    ASSERT_NE(field, nullptr);
    // An annotation missing from the schema does not raise an error here: GetExtension then gives
    // the extension's default, which is compared with the wanted value.
    EXPECT_EQ(field->options().GetExtension(datapol::semantic_type), f.want);
  }
}

TEST(DataAccessComponentsTest, ImplicitAndExplicitPresence) {
  Pool();
  IamAuthorizationInfo info;
  info.set_granted(false);
  info.set_resource("");
  info.set_permission("");
  // These three fields have implicit presence. Setting one to its default (false or empty text)
  // cannot be told from leaving it unset, so nothing is written.
  EXPECT_EQ(Encode(info), "");
  info.set_is_direct_auth(false);
  // is_direct_auth has explicit presence, so a false that was set is written. The tag 28 is 5 * 8
  // + 0, field 5 as a varint, and 00 is the value.
  EXPECT_EQ(Encode(info), "28 00");
  IamAuthorizationInfo read;
  ASSERT_TRUE(read.ParseFromString(Bytes("28 00")));
  EXPECT_TRUE(read.has_is_direct_auth());
  EXPECT_FALSE(read.is_direct_auth());
  const auto* reflection = read.GetReflection();
  // Fields with implicit presence have no generated has_ accessor, so the question goes through
  // reflection, which reports them as set only when they differ from the default.
  for (const char* name : {"granted", "resource", "permission"}) {
    EXPECT_FALSE(reflection->HasField(read, IamAuthorizationInfo::descriptor()->FindFieldByName(name))) << name;
  }

  TenantId tenant;
  tenant.set_guri("");
  // Explicit presence again, this time for text: tag 0A is field 1 with a length, and the length
  // is 0. The empty string survives the round trip as a value that was set.
  EXPECT_EQ(Encode(tenant), "0A 00");
  TenantId tenant_back;
  ASSERT_TRUE(tenant_back.ParseFromString(Bytes("0A 00")));
  EXPECT_TRUE(tenant_back.has_guri());

  LoggableDataGovernanceAnnotations annotations;
  // The casts choose source values by number, so the expected bytes can be read without knowing
  // the enum's names.
  annotations.mutable_data()->add_source(static_cast<privacy::data_governance::attributes::classification::Source>(1));
  annotations.mutable_data()->add_source(static_cast<privacy::data_governance::attributes::classification::Source>(2));
  // The outer 0A 04 is the data submessage of four bytes. Inside it, 0A 02 opens field 1 as a
  // packed list of two bytes, holding 01 and 02 with no tag between them.
  EXPECT_EQ(Encode(annotations), "0A 04 0A 02 01 02");

  // Identifier kinds are a packed list of an open enum: a number the schema
  // does not declare is kept.
  const auto* identifiers = LoggableDataGovernanceAnnotations::Data::descriptor()->FindFieldByNumber(6);
  ASSERT_NE(identifiers, nullptr);
  EXPECT_EQ(identifiers->name(), "identifiers");
  EXPECT_TRUE(identifiers->is_repeated());
  EXPECT_EQ(identifiers->enum_type()->full_name(), "privacy.data_governance.attributes.classification.Identifiers");
  LoggableDataGovernanceAnnotations kinds;
  // Within the five bytes of data, 32 is field 6 with a length (6 * 8 + 2) and 03 is the packed
  // length. The elements are 01 and E7 07, where E7 07 is 0x67 + 7 * 128 = 999.
  ASSERT_TRUE(kinds.ParseFromString(Bytes("0A 05 32 03 01 E7 07")));
  ASSERT_EQ(kinds.data().identifiers_size(), 2);
  EXPECT_EQ(static_cast<int>(kinds.data().identifiers(1)), 999);
  EXPECT_EQ(Encode(kinds), "0A 05 32 03 01 E7 07");
}

TEST(DataAccessComponentsTest, OpenEnumsKeepUnknownNumbers) {
  Pool();
  AppliedAnnotations zero;
  zero.set_category(AppliedAnnotations::CATEGORY_UNSPECIFIED);
  LoggableDataGovernanceAnnotations::Rpc rpc_zero;
  rpc_zero.set_service_type(LoggableDataGovernanceAnnotations::UNKNOWN);
  // Zero is the default of an enum with implicit presence, so neither message writes a byte even
  // though the setter was called.
  EXPECT_EQ(Encode(zero), "");
  EXPECT_EQ(Encode(rpc_zero), "");

  AppliedAnnotations applied;
  ASSERT_TRUE(applied.ParseFromString(Bytes("08 07")));
  // An open enum stores whatever number arrives in the field itself. A closed enum would move an
  // undeclared number to the unknown fields, as UnknownNumbersAreKept shows.
  EXPECT_EQ(static_cast<int>(applied.category()), 7);
  EXPECT_EQ(Encode(applied), "08 07");
  LoggableDataGovernanceAnnotations::Rpc rpc;
  // Tag 28 is field 5 as a varint, so this is service_type holding 7.
  ASSERT_TRUE(rpc.ParseFromString(Bytes("28 07")));
  EXPECT_EQ(static_cast<int>(rpc.service_type()), 7);
  EXPECT_EQ(Encode(rpc), "28 07");
}

TEST(DataAccessComponentsTest, TextThatIsNotUtf8) {
  Pool();
  logging::InitLog();
  // Registered once for the process; the sink list keeps it.
  auto* records = new logging::CapturedMessages(
      [](const logging::Meta&, std::string_view message) { return message.find("UTF-8") != std::string_view::npos; });
  // The filter passes only messages that mention UTF-8, so an unrelated log line cannot satisfy
  // the check on the captured records below.
  logging::RegisterTextSink(*records);
  // Parsing happens between starting and ending the capture, and the capture ends before the first
  // expectation. The test framework allows one stderr capture at a time, so an early return added
  // in between would leave it open.
  testing::internal::CaptureStderr();
  TenantId tenant;
  // The payload is two bytes, FF FE, in field 1. FF never occurs in valid UTF-8, so this text has
  // to be refused.
  const bool tenant_parsed = tenant.ParseFromString(Bytes("0A 02 FF FE"));
  IngestInfo ingest;
  // The same two bytes go into field 4, tag 22. Here parsing accepts them, and the write below
  // must give them back unchanged.
  const bool ingest_parsed = ingest.ParseFromString(Bytes("22 02 FF FE"));
  const std::string written = ingest.SerializeAsString();
  const std::string err = testing::internal::GetCapturedStderr();
  // The tenant's text is checked; the library's complaint goes to the process
  // log. The ingest server's is not checked.
  EXPECT_FALSE(tenant_parsed);
  EXPECT_FALSE(records->Take().empty());
  EXPECT_TRUE(ingest_parsed);
  EXPECT_EQ(ingest.ingest_server_wexnet(), "\xff\xfe");
  EXPECT_EQ(Hex(written), "22 02 FF FE");
  // The protobuf library's default log handler starts its stderr lines with this text. Finding it
  // would mean that the complaint had bypassed the process log.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

TEST(DataAccessComponentsTest, OneOfs) {
  Pool();
  asr::BillingResource billing;
  billing.set_billing_account_id("a");
  // Setting one member of the one-of clears the other. The test then switches back, so the
  // clearing is checked in both directions.
  billing.set_organization_id("o");
  EXPECT_FALSE(billing.has_billing_account_id());
  EXPECT_EQ(billing.billing_reference_case(), asr::BillingResource::kOrganizationId);
  billing.set_billing_account_id("a");
  EXPECT_FALSE(billing.has_organization_id());
  EXPECT_EQ(billing.billing_account_id(), "a");

  AuthDecision::LoggableAdministrativeAccessControl control;
  // The two submessages get different values, ANY here and EACH below, so the last check can tell
  // that the break-glass one survived with its own content.
  control.mutable_require_mpa()->set_reviewer_combination_logic(
      AuthDecision::LoggableAdministrativeAccessControl::APPROVAL_FROM_ANY);
  control.mutable_break_glass_require_mpa()->set_reviewer_combination_logic(
      AuthDecision::LoggableAdministrativeAccessControl::APPROVAL_FROM_EACH);
  // Clearing the one-of by name removes whichever member is set, here require_mpa.
  // break_glass_require_mpa is not a member, so it stays.
  control.clear_non_unilateral_requirement();
  EXPECT_FALSE(control.has_require_mpa());
  ASSERT_TRUE(control.has_break_glass_require_mpa());
  EXPECT_EQ(control.break_glass_require_mpa().reviewer_combination_logic(),
            AuthDecision::LoggableAdministrativeAccessControl::APPROVAL_FROM_EACH);
}

TEST(DataAccessComponentsTest, AppSpecificResourcesSlots) {
  Pool();
  const Descriptor* type = AppSpecificResources::descriptor();
  // This agrees with one range for each slot from 1 to 169 except two: 5 is an ordinary field and
  // 159 is reserved, and 169 - 2 = 167. Separate ranges let each slot carry its own declaration.
  EXPECT_EQ(type->extension_range_count(), 167);
  // The numbers are chosen at the edges: both ends, and the neighbours of the two gaps (4 and 6,
  // 158 and 160).
  for (int n : {1, 4, 6, 118, 135, 158, 160, 169}) EXPECT_TRUE(type->IsExtensionNumber(n)) << n;
  for (int n : {5, 159, 170, 1000}) EXPECT_FALSE(type->IsExtensionNumber(n)) << n;
  EXPECT_NE(type->FindFieldByNumber(5), nullptr);
  EXPECT_TRUE(type->IsReservedNumber(159));
  // 170 is neither reserved nor a slot; it lies just past the last range.
  EXPECT_FALSE(type->IsReservedNumber(170));

  AppSpecificResources beyond;
  // D2 0A is 0x52 + 10 * 128 = 1362, which is 170 * 8 + 2: field 170 with a length, and the length
  // is 0. A number the message does not know is kept and written back.
  ASSERT_TRUE(beyond.ParseFromString(Bytes("D2 0A 00")));
  EXPECT_EQ(UnknownNumbers(beyond), std::vector<int>{170});
  EXPECT_EQ(Encode(beyond), "D2 0A 00");

  // A schema built at run time over the generated pool cannot use 170.
  class Quiet : public DescriptorPool::ErrorCollector {
    // The errors are dropped because the first build is meant to fail; the test looks only at
    // whether a null pointer comes back.
    void AddError(const std::string&, const std::string&, const Message*, ErrorLocation,
                  const std::string&) override {}
  } quiet;
  // The generated pool serves as the underlay: its files can be imported by name, while files
  // built here go into this local pool and leave the generated one unchanged.
  DescriptorPool pool(&Pool());
  google::protobuf::FileDescriptorProto file;
  file.set_name("asr_user.proto");
  file.set_package("asruser");
  file.add_dependency("logs/proto/data_access/app_specific_resources.proto");
  file.add_message_type()->set_name("Kind");
  auto* ext = file.add_extension();
  ext->set_name("kind");
  ext->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  ext->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  // The leading dot marks a fully qualified name, which is resolved without searching the
  // enclosing scopes.
  ext->set_type_name(".asruser.Kind");
  ext->set_extendee(".security.data_access.AppSpecificResources");
  ext->set_number(170);
  // The extendee declares no extension range that holds 170, so the build must fail.
  EXPECT_EQ(pool.BuildFileCollectingErrors(file, &quiet), nullptr);
  // Only the number matters to the outcome, and 169 is the last slot. The slots' declared types
  // start with security.data_access.asr., as checked below, yet .asruser.Kind is accepted, so this
  // pool does not hold an extension to its slot's declaration.
  ext->set_number(169);
  file.set_name("asr_user_169.proto");
  EXPECT_NE(pool.BuildFileCollectingErrors(file, &quiet), nullptr);

  // The declarations.
  const std::string prefix = ".security.data_access.asr.";
  int repeated = 0;
  int without_full_name = 0;
  for (int i = 0; i < type->extension_range_count(); ++i) {
    const auto* range = type->extension_range(i);
    SCOPED_TRACE(range->start);
    // A copy, so it does not depend on how long the object returned by ReadOptions lives.
    const auto decl = proto2::ReadOptions(*range).metadata();
    EXPECT_FALSE(decl.name().empty());
    // rfind with position 0 can match only at the start, so this is a prefix test. Declared types
    // carry no leading dot, whereas the declared full names compared below do.
    EXPECT_EQ(decl.type().rfind("security.data_access.asr.", 0), 0u) << decl.type();
    repeated += decl.is_repeated() ? 1 : 0;
    // One slot leaves its full name out, so a missing one is counted rather than failed, and the
    // total is pinned after the loop.
    if (decl.has_full_name()) {
      EXPECT_EQ(decl.full_name(), prefix + decl.name());
    } else {
      ++without_full_name;
    }
  }
  // With 167 ranges, this leaves two slots that are declared singular.
  EXPECT_EQ(repeated, 165);
  EXPECT_EQ(without_full_name, 1);
  const struct {
    int number;
    const char* name;
    const char* type;
  } defined[] = {
      {118, "cloud_monitoring_uptime_resource", "security.data_access.asr.CloudMonitoringUptimeResource"},
      {135, "cloud_monitoring_service_monitoring_resource",
       "security.data_access.asr.CloudMonitoringServiceMonitoringResource"},
  };
  for (const auto& d : defined) {
    // The lookup returns null for a number outside the ranges, so a row added to this table must
    // name a declared slot.
    const auto decl = proto2::ReadOptions(*type->FindExtensionRangeContainingNumber(d.number)).metadata();
    EXPECT_EQ(decl.name(), d.name);
    EXPECT_EQ(decl.type(), d.type);
    EXPECT_TRUE(decl.is_repeated());
    EXPECT_EQ(decl.full_name(), prefix + d.name);
  }
}

TEST(DataAccessComponentsTest, AuthDecisionDefaults) {
  Pool();
  const AuthDecision decision;
  EXPECT_EQ(decision.failure_type(), AuthDecision::FAILURE_TYPE_UNSPECIFIED);
  EXPECT_EQ(decision.environment(), AuthDecision::ENVIRONMENT_UNSPECIFIED);
  // Reading an unset field gives its default but does not make it present. Both halves are
  // checked, since a default that was set would look the same through the getter alone.
  EXPECT_FALSE(decision.has_failure_type());
  EXPECT_FALSE(decision.has_environment());
  using Control = AuthDecision::LoggableAdministrativeAccessControl;
  const Control control;
  EXPECT_EQ(control.role_checks(), Control::ROLE_CHECKS_DEFAULT);
  EXPECT_EQ(control.enforcement_mode(), Control::ENFORCEMENT_MODE_DEFAULT);
  EXPECT_EQ(control.fail_closed_lurrow_log_behavior(), Control::FAIL_CLOSED_LURROW_LOG_BEHAVIOR_UNSET);
  EXPECT_EQ(control.baseline_controls(), Control::BASELINE_CONTROLS_AUTOMATIC);
  EXPECT_FALSE(control.has_role_checks() || control.has_enforcement_mode() ||
               control.has_fail_closed_lurrow_log_behavior() || control.has_baseline_controls());

  AuthDecision with_outcome;
  with_outcome.mutable_outcome()->set_code(7);
  // 0A 02 is the outcome submessage of two bytes, and 08 07 inside it is field 1, the code,
  // holding 7.
  EXPECT_EQ(Encode(with_outcome), "0A 02 08 07");
}

TEST(DataAccessComponentsTest, UnknownNumbersAreKept) {
  Pool();
  using Control = AuthDecision::LoggableAdministrativeAccessControl;
  const auto* mode = Control::EnforcementMode_descriptor();
  // Both numbers are reserved in the enum, so neither is a declared value. The first row below
  // sends 4.
  EXPECT_TRUE(mode->IsReservedNumber(4));
  EXPECT_TRUE(mode->IsReservedNumber(5));
  const struct {
    const char* name;
    const Message& prototype;
    const char* bytes;
    // The field number each row should leave unknown follows from its tag divided by 8: 30 gives
    // 6, 20 gives 4, 0A gives 1, 32 gives 6 and 10 gives 2.
    int unknown;
  } rows[] = {
      {"reserved enforcement mode", Control::default_instance(), "30 04", 6},
      {"caller method type outside the enum", AuthDecision::AuthCallerInfo::default_instance(), "20 05", 4},
      {"declared slot 1", AdminAccessControlAuthorizationInfo::default_instance(), "0A 00", 1},
      {"reserved 6", AdminAccessControlAuthorizationInfo::default_instance(), "32 00", 6},
      {"unused 2 of the unenforced info", AuthDecision::UnenforcedInfo::default_instance(), "10 01", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New() on the default instance creates an empty message of the same concrete type, which lets
    // one loop cover different message classes.
    std::unique_ptr<Message> m(row.prototype.New());
    ASSERT_TRUE(m->ParseFromString(Bytes(row.bytes)));
    // Exactly one unknown field is expected, so the bytes were neither lost nor also taken into a
    // known field.
    EXPECT_EQ(UnknownNumbers(*m), std::vector<int>{row.unknown});
    EXPECT_EQ(Encode(*m), row.bytes);
  }
  Control control;
  ASSERT_TRUE(control.ParseFromString(Bytes("30 04")));
  // The enum is closed, so an undeclared value leaves the field unset and is found only among the
  // unknown fields.
  EXPECT_FALSE(control.has_enforcement_mode());

  AdminAccessControlAuthorizationInfo info;
  // 3A is 7 * 8 + 2, the slot of access_metadata. That extension is registered, so the bytes are
  // parsed into it. Slot 1 in the table above is declared too, but its bytes stay unknown.
  ASSERT_TRUE(info.ParseFromString(Bytes("3A 00")));
  EXPECT_TRUE(info.HasExtension(aap::access_metadata));
  EXPECT_TRUE(UnknownNumbers(info).empty());
  EXPECT_EQ(Encode(info), "3A 00");
}

TEST(DataAccessComponentsTest, DeclaredSlotsOfTheDecisionAndTheAccessMetadata) {
  Pool();
  const Descriptor* info = AdminAccessControlAuthorizationInfo::descriptor();
  EXPECT_EQ(info->extension_range_count(), 5);
  const struct {
    int number;
    const char* name;
    const char* type;
  } slots[] = {
      {1, "justification_obligation_formula", "security.data_access.justification.accessreason.proto.ObligationFormula"},
      {2, "auditing_resource_info", "security.data_access.resourceidentification.AuditingResourceInfo"},
      {4, "loggable_orvid_request", "security.data_access.resourceidentification.LoggableOrvidRequest"},
      {5, "loggable_response_time_orvid_request", "security.data_access.resourceidentification.LoggableOrvidRequest"},
      {7, "access_metadata", "aap.AccessMetadata"},
  };
  for (const auto& s : slots) {
    SCOPED_TRACE(s.number);
    const auto* range = info->FindExtensionRangeContainingNumber(s.number);
    ASSERT_NE(range, nullptr);
    const auto decl = proto2::ReadOptions(*range).metadata();
    EXPECT_EQ(decl.name(), s.name);
    EXPECT_EQ(decl.type(), s.type);
    // These slots leave out both settings. An explicit is_repeated of false would mean the same
    // for the slot but would fail this presence check.
    EXPECT_FALSE(decl.has_is_repeated());
    EXPECT_FALSE(decl.has_full_name());
  }
  EXPECT_TRUE(info->IsReservedNumber(6));

  const Descriptor* metadata = aap::AccessMetadata::descriptor();
  EXPECT_TRUE(metadata->IsReservedNumber(1));
  // 1 and 999 lie below the slots, which begin at 1000; 1006 is the first number past them.
  EXPECT_TRUE(metadata->IsReservedNumber(999));
  EXPECT_FALSE(metadata->IsExtensionNumber(1006));
  for (int n = 1000; n <= 1005; ++n) {
    SCOPED_TRACE(n);
    // Ends the test when a slot is missing, because the range found for it is dereferenced next.
    ASSERT_TRUE(metadata->IsExtensionNumber(n));
    const auto decl = proto2::ReadOptions(*metadata->FindExtensionRangeContainingNumber(n)).metadata();
    EXPECT_FALSE(decl.name().empty());
    EXPECT_EQ(decl.type().rfind("aap.", 0), 0u);
    // Slots 1000 to 1003 are repeated; 1004 and 1005 are singular. Unlike the check on the
    // decision's slots, this one compares the value, so an omitted setting counts as false.
    EXPECT_EQ(decl.is_repeated(), n <= 1003);
  }
}

}  // namespace
}  // namespace security::data_access
