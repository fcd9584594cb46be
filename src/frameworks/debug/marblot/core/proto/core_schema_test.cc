// The Marblot core schemas: one-ofs, explicit presence, wire order and sizes,
// strings that are not UTF-8, enum text forms, JSON names, and registration.
#include "frameworks/debug/marblot/core/proto/core_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "frameworks/debug/marblot/core/proto/data_id.pb.h"
#include "frameworks/debug/marblot/core/proto/severity.pb.h"
#include "frameworks/debug/marblot/core/proto/trace_owner.pb.h"
#include "frameworks/debug/marblot/core/proto/tracer_metadata.pb.h"

namespace marblot {
namespace {

using google::protobuf::DescriptorPool;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(MarblotCoreSchemas, TraceOwnerOneofsAreIndependent) {
  core::TraceOwner owner;
  owner.set_aldune_id(7);
  owner.set_quillop_id(9);
  EXPECT_FALSE(owner.has_aldune_id());
  EXPECT_EQ(owner.user_id_case(), core::TraceOwner::kQuillopId);
  owner.set_wendril_user("w");
  EXPECT_EQ(owner.quillop_id(), 9u);
  EXPECT_EQ(owner.secondary_user_id_case(), core::TraceOwner::kWendrilUser);
  EXPECT_FALSE(owner.has_user_consent_token());
}

TEST(MarblotCoreSchemas, ExplicitPresenceOnTheWire) {
  core::TraceOwner owner;
  EXPECT_EQ(owner.SerializeAsString(), "");
  owner.set_user_consent_token("");
  EXPECT_TRUE(owner.has_user_consent_token());
  EXPECT_EQ(owner.SerializeAsString(), Bytes({0x12, 0x00}));

  core::TracerMetadata zero;
  zero.set_trace_id(0);
  EXPECT_EQ(zero.SerializeAsString(), Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Declared with end_time_micro fourth; encoded in field-number order.
  core::TracerMetadata all;
  all.set_trace_id(1);
  all.set_span_id(2);
  all.set_start_time_micro(3);
  all.set_end_time_micro(6);
  all.set_system("s");
  all.set_name("n");
  EXPECT_EQ(all.SerializeAsString(), Bytes({0x09, 1, 0, 0, 0, 0, 0, 0, 0,  //
                                            0x11, 2, 0, 0, 0, 0, 0, 0, 0,  //
                                            0x19, 3, 0, 0, 0, 0, 0, 0, 0,  //
                                            0x22, 1, 's', 0x2a, 1, 'n',    //
                                            0x31, 6, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MarblotCoreSchemas, StringsThatAreNotUtf8RoundTrip) {
  const std::string wire = Bytes({0x22, 0x01, 0xff});
  core::TracerMetadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.system(), "\xff");
  EXPECT_EQ(parsed.SerializeAsString(), wire);
}

TEST(MarblotCoreSchemas, EnumTextsAndJsonNames) {
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<LogSeverity>(45)), "TRACE");
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<LogSeverity>(35)), "35");
  EXPECT_EQ(DataIDType::Type_descriptor()->value(1)->number(), 14);
  EXPECT_EQ(DataIDType::Type_descriptor()->value(1)->name(), "MARBLOT_TEST");
  const std::pair<const google::protobuf::Descriptor*, const char*> fields[] = {
      {core::TracerMetadata::descriptor(), "startTimeMicro"},
      {core::TracerMetadata::descriptor(), "endTimeMicro"},
      {core::TraceOwner::descriptor(), "userConsentToken"},
      {core::DataID::descriptor(), "accessTag"},
  };
  for (const auto& [type, json] : fields) {
    bool found = false;
    for (int i = 0; i < type->field_count(); ++i) found |= type->field(i)->json_name() == json;
    EXPECT_TRUE(found) << json;
  }
}

TEST(MarblotCoreSchemas, FilesAreRegisteredAfterTheirImports) {
  InitCoreSchemas();
  const std::pair<const char*, const char*> files[] = {
      {"frameworks/debug/marblot/core/proto/processor_behavior.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/data_id_type.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/label.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/data_id.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/severity.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/source_code_location.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/trace_owner.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/tracer_metadata.proto", "marblot.core"},
  };
  for (const auto& [path, package] : files) {
    const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->package(), package) << path;
  }
  const google::protobuf::FileDescriptor* data_id =
      DescriptorPool::generated_pool()->FindFileByName("frameworks/debug/marblot/core/proto/data_id.proto");
  ASSERT_EQ(data_id->dependency_count(), 2);
  EXPECT_EQ(data_id->dependency(0)->name(), "frameworks/debug/marblot/core/proto/data_id_type.proto");
  EXPECT_EQ(data_id->dependency(1)->name(), "frameworks/debug/marblot/core/proto/label.proto");
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("marblot.DummyMessageForFileDescriptorLookup"),
            nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("marblot.SourceCodeLocation"), nullptr);
}

}  // namespace
}  // namespace marblot
