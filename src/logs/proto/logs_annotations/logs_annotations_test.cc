// The log-annotation options as the pool registers them: the identifier kinds
// in declaration order, the fifteen extensions with their defaults, numbers
// shared across extendees, and the opt-out schema that sets the file option.
#include "logs/proto/logs_annotations/logs_annotations_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.pb.h"
#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts_schema.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/option_numbers.h"

namespace logs_proto {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
namespace n = proto2::option_numbers;

// Checks the log-annotation options by looking them up in protobuf's generated pool and comparing
// what the descriptors report with tables written out here. Pool() registers the schema before
// handing the pool back, so the tests look names up through it rather than fetch the generated
// pool directly. The Init call runs again on each lookup and so has to tolerate repetition. One
// test also registers a second schema that imports the annotations, to see the file option set by
// a file that uses it.
const DescriptorPool& Pool() {
  InitLogsAnnotationsSchema();
  return *DescriptorPool::generated_pool();
}

TEST(LogsAnnotationsSchemaTest, EnumsInDeclarationOrder) {
  const auto* ids = Pool().FindEnumTypeByName("logs_proto.IdentifierType");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  std::vector<int> numbers;
  // value(i) indexes by declaration position, not by number, so the vector records the order in
  // which the values were declared. Adding, removing or moving a value changes it.
  for (int i = 0; i < ids->value_count(); ++i) numbers.push_back(ids->value(i)->number());
  const std::vector<int> want = {0,  1,  2,  3,  4,  5,  15, 6,  9,  7,  8,  16,  10,  11,  12,  13,  14,  20, 21, 22, 23,
                                 24, 207, 30, 31, 32, 35, 33, 34, 50, 51, 52, 53, 54, 55, 56, 57, 100, 200, 201, 202, 203,
                                 204, 205, 206};
  EXPECT_EQ(numbers, want);
  // Positions where order and number part: index 6 holds number 15, right after index 5 with
  // number 5, and index 22 holds 207, right after index 21 with 24.
  EXPECT_EQ(ids->value(6)->name(), "LOGSID_APPROXIMATE_LOCATION");
  EXPECT_EQ(ids->value(5)->name(), "LOGSID_SENSITIVE_LOCATION");
  EXPECT_EQ(ids->value(22)->name(), "LOGSID_ALDUNE_ID_PUBLIC");
  EXPECT_EQ(ids->value(21)->name(), "LOGSID_PHONE_NUMBER");
  const auto* tombstone = Pool().FindEnumTypeByName("logs_proto.TombstoneType");
  ASSERT_NE(tombstone, nullptr);
  // Fatal on a wrong count, since value(2) below needs a third value to exist.
  ASSERT_EQ(tombstone->value_count(), 3);
  EXPECT_EQ(tombstone->value(2)->name(), "TOMBSTONE_DROP");
}

TEST(LogsAnnotationsSchemaTest, ExtensionsWithTheirDefaults) {
  const std::string field = "google.protobuf.FieldOptions";
  const std::string message = "google.protobuf.MessageOptions";
  const std::string file = "google.protobuf.FileOptions";
  struct Case {
    std::string name;
    std::string extendee;
    int number;
    FieldDescriptor::Type type;
    std::string default_text;  // empty: declares none
  };
  // Eight rows extend fields, five extend messages and two extend files. The four with empty
  // default text are the int32, the two strings and the message; the other rows are bools and
  // enums with a declared default.
  const Case cases[] = {
      {"id_type", field, n::kLogsIdType, FieldDescriptor::TYPE_ENUM, "LOGSID_NONE"},
      {"temp_logs_only", field, n::kLogsTempLogsOnly, FieldDescriptor::TYPE_BOOL, "false"},
      {"is_private_log", field, n::kLogsIsPrivateLog, FieldDescriptor::TYPE_BOOL, "false"},
      {"not_logged_in_tarnel", field, n::kLogsNotLoggedInTarnel, FieldDescriptor::TYPE_BOOL, "false"},
      {"is_encrypted", field, n::kLogsIsEncrypted, FieldDescriptor::TYPE_BOOL, "false"},
      {"max_recursion_depth", field, n::kLogsMaxRecursionDepth, FieldDescriptor::TYPE_INT32, ""},
      {"tarnel_filter_override_approved_by_logs_access", field, n::kLogsTarnelFilterOverride, FieldDescriptor::TYPE_STRING, ""},
      {"tombstone_type", field, n::kLogsTombstoneType, FieldDescriptor::TYPE_ENUM, "TOMBSTONE_UNSPECIFIED"},
      {"msg_id_type", message, n::kLogsMsgIdType, FieldDescriptor::TYPE_ENUM, "LOGSID_NONE"},
      {"msg_temp_logs_only", message, n::kLogsMsgTempLogsOnly, FieldDescriptor::TYPE_BOOL, "false"},
      {"msg_not_logged_in_tarnel", message, n::kLogsMsgNotLoggedInTarnel, FieldDescriptor::TYPE_BOOL, "false"},
      {"msg_details", message, n::kLogsMsgDetails, FieldDescriptor::TYPE_MESSAGE, ""},
      {"field_encryption_key_name", message, n::kLogsFieldEncryptionKeyName, FieldDescriptor::TYPE_STRING, ""},
      {"file_not_used_for_logging_except_enums", file, n::kLogsFileNotUsedForLogging, FieldDescriptor::TYPE_BOOL, "false"},
      {"file_vetted_for_logs_annotations", file, n::kLogsFileVettedForLogsAnnotations, FieldDescriptor::TYPE_BOOL, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName("logs_proto." + c.name);
    ASSERT_NE(ext, nullptr);
    // For an extension, containing_type() is the message being extended, not the scope it was
    // declared in.
    EXPECT_EQ(ext->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->type(), c.type);
    EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
    // Tells a declared default from the implicit one: max_recursion_depth still reads as 0 when
    // unset, yet has_default_value() is false for it.
    EXPECT_EQ(ext->has_default_value(), !c.default_text.empty());
    if (ext->has_default_value()) {
      // Enum defaults are compared by value name and the rest are read as bool, which fits because
      // only enum and bool rows declare one. A row with an int32 or string default needs its own
      // branch, as the descriptor accessors are typed.
      const std::string got = ext->type() == FieldDescriptor::TYPE_ENUM ? ext->default_value_enum()->name()
                                                                        : (ext->default_value_bool() ? "true" : "false");
      EXPECT_EQ(got, c.default_text);
    }
    // The reverse lookup, by extendee and number, has to land on the same descriptor object that
    // the name lookup gave.
    EXPECT_EQ(Pool().FindExtensionByNumber(ext->containing_type(), c.number), ext);
  }
  // One number, three extendees, three extensions.
  EXPECT_EQ(Pool()
                .FindExtensionByNumber(google::protobuf::FieldOptions::descriptor(), 21596320)
                ->name(),
            "not_logged_in_tarnel");
  EXPECT_EQ(Pool()
                .FindExtensionByNumber(google::protobuf::MessageOptions::descriptor(), 21596320)
                ->name(),
            "msg_not_logged_in_tarnel");
  EXPECT_EQ(Pool()
                .FindExtensionByNumber(google::protobuf::FileOptions::descriptor(), 21596320)
                ->name(),
            "file_not_used_for_logging_except_enums");
}

TEST(LogsAnnotationsSchemaTest, MessageDetailsTypeNeedsBothFields) {
  MessageDetails::Type type;
  type.set_source_type("s");
  // Both strings are required fields: with source_type alone the message counts as uninitialized,
  // and setting log_type completes it.
  EXPECT_FALSE(type.IsInitialized());
  type.set_log_type("l");
  EXPECT_TRUE(type.IsInitialized());
}

TEST(LogsAnnotationsSchemaTest, OptOutSchemaSetsTheFileOption) {
  // Pool() asks only for the annotations, so this test asks for the opt-out schema itself before
  // looking its file up.
  proto_best_practices::InitOptoutsSchema();
  const auto* optouts =
      Pool().FindFileByName("devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.proto");
  ASSERT_NE(optouts, nullptr);
  std::vector<std::string> deps;
  for (int i = 0; i < optouts->dependency_count(); ++i) deps.push_back(optouts->dependency(i)->name());
  // Compared in import order, so swapping the two imports fails just as dropping one does.
  EXPECT_EQ(deps, (std::vector<std::string>{"google/protobuf/descriptor.proto",
                                            "logs/proto/logs_annotations/logs_annotations.proto"}));
  EXPECT_TRUE(optouts->options().GetExtension(file_not_used_for_logging_except_enums));
  // A file that does not set it reads the default.
  const auto* own = Pool().FindFileByName("logs/proto/logs_annotations/logs_annotations.proto");
  ASSERT_NE(own, nullptr);
  // HasExtension separates unset from explicitly false; GetExtension alone returns false for both.
  EXPECT_FALSE(own->options().HasExtension(file_not_used_for_logging_except_enums));
  EXPECT_FALSE(own->options().GetExtension(file_not_used_for_logging_except_enums));
}

}  // namespace
}  // namespace logs_proto
