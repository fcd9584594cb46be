// The foundation's registered-only schemas: each file is in the registry after
// its init, with its messages, enums and extensions at their numbers, and the few behaviours a
// reader relies on (one-of of a label, defaults of options, enum texts).
#include "tech/label/proto/label_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "configs/cloud/locale/proto/cloud_universe_schema.h"
#include "core/schema/schema_names.h"
#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.pb.h"
#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts_schema.h"
#include "java/com/velmor/apps/jspb/jspb.pb.h"
#include "tech/iam/proto/logging_schema.h"
#include "net/proto2/option_numbers.h"
#include "tech/label/proto/label.pb.h"
#include "velmor/api/inclusion.pb.h"

namespace tech::label {
namespace {

// Registers every schema file these tests look up.
void InitSchemas() {
  // Only directly tested schemas are named here. InitLabelSchema calls the jspb registration
  // itself, and InitLoggingSchema the datapol one. inclusion.proto has no init call either: it
  // arrives as an import of label.proto.
  InitLabelSchema();
  ::configs::cloud::universe::InitCloudUniverseSchema();
  ::proto_best_practices::InitOptoutsSchema();
  ::tech::iam::InitLoggingSchema();
}

// Looks up each file by its import path and compares the sizes of its top-level lists. The test
// calls InitSchemas itself, so it also passes when run alone through a filter.
TEST(RegisteredOnlySchemasTest, EveryFileIsRegisteredWithItsContents) {
  InitSchemas();
  // The counts cover top-level declarations only. optouts.proto, for example, has 0 enums here
  // although Category holds the Subcategory enum, because nested types belong to their message and
  // not to the file.
  const struct {
    const char* file;
    int messages;
    int enums;
    // Each extension counted here also has its number checked: the 10 of jspb.proto, 9 of
    // optouts.proto and 2 of logging.proto in ExtensionNumbers, and the one of inclusion.proto in
    // LabelFileIsIncludedEverywhere. A new extension changes both the count and a table.
    int extensions;
  } files[] = {
      {"configs/cloud/locale/proto/cloud_universe.proto", 5, 1, 0},
      {"java/com/velmor/apps/jspb/jspb.proto", 0, 1, 10},
      {"devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.proto", 2, 0, 9},
      {"tech/label/proto/label.proto", 2, 0, 0},
      {"tech/iam/proto/logging.proto", 2, 0, 2},
      {"velmor/api/inclusion.proto", 1, 0, 1},
  };
  for (const auto& f : files) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(f.file);
    // The pointer is dereferenced just below, so a missing file ends the test here; the count
    // checks use EXPECT and let the remaining rows run.
    ASSERT_NE(file, nullptr) << f.file;
    EXPECT_EQ(file->message_type_count(), f.messages) << f.file;
    EXPECT_EQ(file->enum_type_count(), f.enums) << f.file;
    EXPECT_EQ(file->extension_count(), f.extensions) << f.file;
  }
}

// Works on the generated classes, not on pool lookups, and so registers just the two schemas whose
// types it uses.
TEST(RegisteredOnlySchemasTest, BehavioursReadersRelyOn) {
  InitLabelSchema();
  ::proto_best_practices::InitOptoutsSchema();
  Label label;
  // Setting num_value selects that member of the one-of. Reading str_value afterwards gives its
  // default, the empty string, and does not switch the case.
  label.set_num_value(7);
  EXPECT_EQ(label.value_case(), Label::kNumValue);
  EXPECT_EQ(label.str_value(), "");
  EXPECT_FALSE(label.IsInitialized());  // `key` is required

  // These options are freshly built with nothing set, so GetExtension can return only the default
  // declared for the extension, which must be true.
  EXPECT_TRUE(google::protobuf::FileOptions().GetExtension(::jspb::generate_binary_format_methods_on_message));
  // Reads jstype from the options of the field itself. GetExtension falls back on the declared
  // default for an unset option, so the check pins the value a reader ends up with.
  const auto* num_value = Label::descriptor()->FindFieldByName("num_value");
  EXPECT_EQ(num_value->options().GetExtension(::jspb::jstype), ::jspb::STRING);

  const auto* subcategory = ::proto_best_practices::Category::Subcategory_descriptor();
  // Numbers run from 0 to 51, which makes 52 values. This count catches an added value, which the
  // name list in ExtensionNumbers would let through, since that loop stops at the end of its own
  // list.
  EXPECT_EQ(subcategory->value_count(), 52);
  EXPECT_EQ(core::schema::EnumValueName(subcategory, 51), "EXPORT_ALL");
  // 52 is one past the last declared number, so there is no name to return and the text is the
  // number in decimal.
  EXPECT_EQ(core::schema::EnumValueName(subcategory, 52), "52");
}

// Option numbers are what other schemas store: each extension sits at its
// number on its option message.
TEST(RegisteredOnlySchemasTest, ExtensionNumbers) {
  // Extensions are found in the pool only once their files are registered, so this must come
  // before the lookups below.
  InitSchemas();
  namespace pb = google::protobuf;
  // A number identifies an extension only together with its extendee: 17702 is jspb.ignore on
  // FieldOptions but jspb.js_namespace on FileOptions, and 139642647 serves both tech.iam options.
  // The key of each row is therefore the pair, not the number.
  const struct {
    const pb::Descriptor* extendee;
    int number;
    const char* name;
  } cases[] = {
      {pb::FieldOptions::descriptor(), 17702, "jspb.ignore"},
      {pb::FieldOptions::descriptor(), 17703, "jspb.jstype"},
      {pb::FieldOptions::descriptor(), 17705, "jspb.use_broken_java_unsigned_serialization_behavior"},
      {pb::FieldOptions::descriptor(), 17706, "jspb.allow_broken_java_unsigned_deserialization_behavior"},
      {pb::FieldOptions::descriptor(), 448127177, "jspb.deprecated_use_binary_values_for_any"},
      {pb::MessageOptions::descriptor(), 17701, "jspb.message_id"},
      {pb::MessageOptions::descriptor(), 78050980, "jspb.generate_xid"},
      {pb::FileOptions::descriptor(), 17702, "jspb.js_namespace"},
      {pb::FileOptions::descriptor(), 448127176, "jspb.generate_legacy_nullable_accessors"},
      {pb::FileOptions::descriptor(), 448127179, "jspb.generate_binary_format_methods_on_message"},
      {pb::FileOptions::descriptor(), 358478963, "proto_best_practices.file_optouts"},
      {pb::FileOptions::descriptor(), 358509105, "proto_best_practices.suppress_all_findings"},
      {pb::MessageOptions::descriptor(), 358478821, "proto_best_practices.message_optouts"},
      {pb::FieldOptions::descriptor(), 358472119, "proto_best_practices.field_optouts"},
      {pb::EnumOptions::descriptor(), 358464019, "proto_best_practices.enum_optouts"},
      {pb::EnumValueOptions::descriptor(), 358463286, "proto_best_practices.enum_value_optouts"},
      {pb::OneofOptions::descriptor(), 525000013, "proto_best_practices.oneof_optouts"},
      {pb::ServiceOptions::descriptor(), 358444555, "proto_best_practices.service_optouts"},
      {pb::MethodOptions::descriptor(), 358439204, "proto_best_practices.method_optouts"},
      {pb::FieldOptions::descriptor(), 139642647, "tech.iam.log_option"},
      {pb::MethodOptions::descriptor(), 139642647, "tech.iam.method_log_option"},
  };
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    // Searching by number and then comparing the name catches both kinds of change: a moved
    // extension leaves null or another name at its old number, and a renamed one fails the
    // full_name check.
    const pb::FieldDescriptor* ext = pool->FindExtensionByNumber(c.extendee, c.number);
    ASSERT_NE(ext, nullptr) << c.name;
    // full_name includes the package, which is why the names in the table carry prefixes such as
    // "jspb.".
    EXPECT_EQ(ext->full_name(), c.name) << c.number;
  }

  // The opt-out categories are stored by number: every name keeps its place.
  const std::vector<std::string> subcategories = {
      "UNSPECIFIED", "BOOL_FIELD", "CHANGE_TO_UNSIGNED_INT", "CHANGE_TO_SIGNED_INT", "CHANGED_FIELD_TYPE",
      "INVALID_MESSAGE_CHANGE", "TYPE_CHANGE", "BOOL_TO_ENUM", "DEFAULT_VALUE_CHANGE", "DELETE_FIELD_RESERVED",
      "DELETE_NON_DEPRECATED_FIELD", "ENUM_DEFAULT_VALUE_ZERO", "ENUM_DEFAULT_VALUE_NAME",
      "ENUM_DEFAULT_VALUE_NAME_CONFLICT", "ENUM_VALUE_ADDED", "ENUM_VALUE_CHANGED", "ENUM_VALUE_NAMES",
      "FIELD_PRESENCE", "GENERATED_CODE_STYLE", "LARGE_ENUM", "MESSAGE_SET_MISMATCH", "PACKED_FIELD",
      "RENAME_FIELD", "TAG_CHANGE", "TIME_UNIT", "TOO_MANY_FIELDS", "DELETE_REQUIRED_FIELD", "KEYWORD_CONFLICT",
      "GLOBAL_PACKAGE", "ONEOF_FIELD_CHANGE", "KEEP_PROTO_FILES_SMALL", "LONG_FIELD_JSPB_ANNOTATED",
      "ENUM_VALUE_DELETE", "REPEATED_FIELD_TRANSITION_PACKED", "REPEATED_FIELD_TRANSITION_MESSAGE",
      "REQUIRED_TO_OPTIONAL", "DELETE_ENUM_VALUE", "MISSING_GLUE_MERGE_ANNOTATION", "RENAME_SERVICE_PACKAGE",
      "LARGE_ONEOF", "REQUIRE_VASKERN_CAPABILITY_NEGOTIATION", "JSPB_MESSAGE_ID_CHANGE",
      "REQUIRE_BRUMMOTH_CLIENT_RESPONSE_ANNOTATION", "SERVICE_DEADLINE", "IMPORT_PUBLIC", "ONEOF_AVOID",
      "INT32_AVOID", "UNSIGNED_INTEGER", "JAVA_FEATURES", "VELMORSQL_AVOID_DEFAULTS", "NESTED_EXPORT",
      "EXPORT_ALL",
  };
  const auto* subcategory = ::proto_best_practices::Category::Subcategory_descriptor();
  // The index is the expected number, so the list must stay in numeric order without gaps:
  // "DELETE_FIELD_RESERVED" is at index 9 and must be value 9. A name inserted in the middle would
  // shift every later expectation; a new value goes at the end.
  for (size_t i = 0; i < subcategories.size(); ++i) {
    const auto* value = subcategory->FindValueByNumber(static_cast<int>(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(value->name(), subcategories[i]) << i;
  }
}

// Field numbers of the registered messages, as stored data carries them.
TEST(RegisteredOnlySchemasTest, FieldNumbers) {
  InitSchemas();
  // Each row names a message by its full name and a field by its short one. Rows assert only what
  // they list: the step from pen_domain at 6 to is_final at 10 says nothing about the numbers
  // between them.
  const struct {
    const char* message;
    const char* field;
    int number;
  } cases[] = {
      {"configs.cloud.universe.CloudUniverseDnsNames", "high_value_cookie_domain", 1},
      {"configs.cloud.universe.CloudUniverseDnsNames", "documentation_domain", 2},
      {"configs.cloud.universe.CloudUniverseDnsNames", "user_content_domain", 3},
      {"configs.cloud.universe.CloudUniverseDnsNames", "api_domain", 4},
      {"configs.cloud.universe.CloudUniverseDnsNames", "static_content_domain", 5},
      {"configs.cloud.universe.CloudUniverseDnsNames", "pen_domain", 6},
      {"configs.cloud.universe.CloudUniverseDnsNames", "is_final", 10},
      {"configs.cloud.universe.CloudUniverseDnsNames", "recovery_domain", 12},
      {"configs.cloud.universe.CloudUniverseDnsNames", "internal_domain", 14},
      {"configs.cloud.universe.CloudUniverseDnsNames", "internal_domain_for_zodorude", 15},
      {"configs.cloud.universe.CloudUniverseDnsNames", "support_domain", 16},
      {"configs.cloud.universe.AdditionalCloudUniverseDnsNames", "state", 1},
      {"configs.cloud.universe.AdditionalCloudUniverseDnsNames", "dns_names", 2},
      {"configs.cloud.universe.CloudUniverseMetadata", "prod_universe_id", 1},
      {"configs.cloud.universe.CloudUniverseMetadata", "type", 2},
      {"configs.cloud.universe.CloudUniverseMetadata", "dns_names", 4},
      {"configs.cloud.universe.CloudUniverseMetadata", "scope_id", 5},
      {"configs.cloud.universe.CloudUniverseMetadata", "cloud_universe_short_name", 6},
      {"configs.cloud.universe.CloudUniverseMetadata", "producer_project_prefix", 7},
      {"configs.cloud.universe.CloudUniverseMetadata", "producer_organization_id", 8},
      {"configs.cloud.universe.CloudUniverseMetadata", "additional_dns_names", 9},
      {"configs.cloud.universe.CloudUniverse", "cloud_universe_id", 1},
      {"configs.cloud.universe.CloudUniverse", "metadata", 2},
      {"configs.cloud.universe.CloudUniverses", "cloud_universe", 1},
      {"tech.label.Label", "key", 1},
      {"tech.label.Label", "str_value", 2},
      {"tech.label.Label", "num_value", 3},
      {"tech.label.Labels", "label", 1},
      {"tech.iam.FieldLogOption", "handle_option", 1},
      {"tech.iam.FieldLogOption", "type_url", 2},
      {"tech.iam.MethodLogOption", "logged", 1},
      {"proto_best_practices.FindingOptouts", "categories", 1},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    // The message has to be found before its fields can be searched, and the field before its
    // number is read, so both lookups end the test on null.
    const auto* message = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr) << c.message;
    // Found by name and then compared by number, so a renamed field fails on the null check and a
    // renumbered one on the comparison.
    const auto* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(field->number(), c.number) << c.message << "." << c.field;
  }
}

// Follows the inclusion option from its definition to its use: first the message and extension
// exist, then label.proto imports their file, and last its options carry the value.
TEST(RegisteredOnlySchemasTest, LabelFileIsIncludedEverywhere) {
  InitLabelSchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindMessageTypeByName("velmor.api.ApiInclusion"), nullptr);
  const auto* by_name = pool->FindExtensionByName("velmor.api.inclusion");
  ASSERT_NE(by_name, nullptr);
  // Lookup by number must give the very descriptor found by name. This ties the constant
  // kInclusion to the extension declared in the schema; a differing number would give null or
  // another descriptor.
  EXPECT_EQ(pool->FindExtensionByNumber(google::protobuf::FileOptions::descriptor(),
                                        proto2::option_numbers::kInclusion),
            by_name);
  const auto* label_file = pool->FindFileByName("tech/label/proto/label.proto");
  ASSERT_NE(label_file, nullptr);
  // Guards the index in the next check, since dependency(1) is valid only with at least two
  // imports. Imports are indexed in the order the file lists them.
  ASSERT_EQ(label_file->dependency_count(), 2);
  EXPECT_EQ(label_file->dependency(1)->name(), "velmor/api/inclusion.proto");
  const auto& inclusion = label_file->options().GetExtension(::velmor::api::inclusion);
  // The repeated field is copied into a vector so that size and content are compared together: an
  // extra scope fails just as a missing one does.
  EXPECT_EQ(std::vector<std::string>(inclusion.scopes().begin(), inclusion.scopes().end()),
            std::vector<std::string>{"all"});
}

}  // namespace
}  // namespace tech::label
