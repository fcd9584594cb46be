// The cluster option schemas: application class and equivalence annotations.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "net/proto2/option_numbers.h"
#include "pellar/common/app_class.pb.h"
#include "pellar/common/app_class_schema.h"
#include "production/norvak/change_management/equivalence/annotation_schema.h"

namespace {

using google::protobuf::DescriptorPool;

// Checks two proto2 schemas through the descriptor pool of the generated code. Each test first
// calls the Init function of its schema and then looks up files, fields or extensions by name. A
// lookup that finds nothing gives null, so the pointers are asserted before they are used. The
// first test also exercises the generated AppClass itself: parsing and printing enum names, and
// enforcing the required field.
TEST(AppClass, AliasesAndRequiredType) {
  pellar::InitAppClassSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("pellar/common/app_class.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  const auto* field = DescriptorPool::generated_pool()->FindFieldByName("pellar.AppClass.type");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->is_required());
  EXPECT_EQ(field->number(), 1);

  // `printed` differs from `name` only for the aliases. BEST_EFFORT parses to 0, but 0 prints as
  // LATENCY_TOLERANT_SECONDARY, so a name does not always survive the round trip.
  const struct {
    const char* name;
    int number;
    const char* printed;
  } kNames[] = {
      {"LATENCY_TOLERANT_SECONDARY", 0, "LATENCY_TOLERANT_SECONDARY"},
      {"LATENCY_TOLERANT_PRIMARY", 1, "LATENCY_TOLERANT_PRIMARY"},
      {"LATENCY_SENSITIVE_SECONDARY", 2, "LATENCY_SENSITIVE_SECONDARY"},
      {"LATENCY_SENSITIVE_CRITICAL", 3, "LATENCY_SENSITIVE_CRITICAL"},
      {"LATENCY_OPTIMIZED", 4, "LATENCY_OPTIMIZED"},
      {"BEST_EFFORT", 0, "LATENCY_TOLERANT_SECONDARY"},
      {"PRODUCTION_BATCH", 1, "LATENCY_TOLERANT_PRIMARY"},
  };
  for (const auto& c : kNames) {
    pellar::AppClass::Type t;
    ASSERT_TRUE(pellar::AppClass::Type_Parse(c.name, &t)) << c.name;
    EXPECT_EQ(t, c.number) << c.name;
    EXPECT_EQ(pellar::AppClass::Type_Name(t), c.printed) << c.name;
  }

  pellar::AppClass missing;
  EXPECT_FALSE(missing.IsInitialized());
  // Empty input is well-formed wire data; parsing fails only because the required type is absent.
  EXPECT_FALSE(missing.ParseFromString(""));
  std::string wire;
  pellar::AppClass set;
  set.set_type(pellar::AppClass::LATENCY_TOLERANT_PRIMARY);
  ASSERT_TRUE(set.SerializeToString(&wire));
  // ParseFromString clears the message first, so the object that failed above can be used again.
  EXPECT_TRUE(missing.ParseFromString(wire));
  EXPECT_EQ(missing.type(), pellar::AppClass::LATENCY_TOLERANT_PRIMARY);
}

TEST(EquivalenceAnnotations, FieldOptionExtensionsWithTheirNumbers) {
  proto_equiv::InitAnnotationSchema();
  namespace n = proto2::option_numbers;
  const auto* pool = DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("production/norvak/change_management/equivalence/proto/annotation.proto"), nullptr);
  // The expected numbers come from the shared constants, so this fails when a constant and the
  // registered schema drift apart.
  const struct {
    const char* name;
    int number;
    bool repeated;
  } kExtensions[] = {
      {"proto_equiv.transform", n::kEquivTransform, false},
      {"proto_equiv.dynamic_exclude", n::kEquivDynamicExclude, false},
      {"proto_equiv.any_allowed_types", n::kEquivAnyAllowedTypes, true},
      {"proto_equiv.allowed_extensions", n::kEquivAllowedExtensions, true},
  };
  for (const auto& c : kExtensions) {
    const auto* ext = pool->FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr) << c.name;
    EXPECT_EQ(ext->number(), c.number) << c.name;
    EXPECT_EQ(ext->is_repeated(), c.repeated) << c.name;
    // A pool holds a single descriptor per message type, so comparing pointers is enough to show
    // that the extension extends FieldOptions.
    EXPECT_EQ(ext->containing_type(), google::protobuf::FieldOptions::descriptor()) << c.name;
  }
}

}  // namespace
