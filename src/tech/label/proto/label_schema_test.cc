// The foundation's registered-only schemas: each file is in the registry after
// its init, with its messages, enums and extensions, and the few behaviours a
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

TEST(RegisteredOnlySchemasTest, EveryFileIsRegisteredWithItsContents) {
  InitLabelSchema();
  ::configs::cloud::universe::InitCloudUniverseSchema();
  ::proto_best_practices::InitOptoutsSchema();
  ::tech::iam::InitLoggingSchema();
  const struct {
    const char* file;
    int messages;
    int enums;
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
    ASSERT_NE(file, nullptr) << f.file;
    EXPECT_EQ(file->message_type_count(), f.messages) << f.file;
    EXPECT_EQ(file->enum_type_count(), f.enums) << f.file;
    EXPECT_EQ(file->extension_count(), f.extensions) << f.file;
  }
}

TEST(RegisteredOnlySchemasTest, BehavioursReadersRelyOn) {
  InitLabelSchema();
  ::proto_best_practices::InitOptoutsSchema();
  Label label;
  label.set_num_value(7);
  EXPECT_EQ(label.value_case(), Label::kNumValue);
  EXPECT_EQ(label.str_value(), "");
  EXPECT_FALSE(label.IsInitialized());  // `key` is required

  EXPECT_TRUE(google::protobuf::FileOptions().GetExtension(::jspb::generate_binary_format_methods_on_message));
  const auto* num_value = Label::descriptor()->FindFieldByName("num_value");
  EXPECT_EQ(num_value->options().GetExtension(::jspb::jstype), ::jspb::STRING);

  const auto* subcategory = ::proto_best_practices::Category::Subcategory_descriptor();
  EXPECT_EQ(subcategory->value_count(), 52);
  EXPECT_EQ(core::schema::EnumValueName(subcategory, 51), "EXPORT_ALL");
  EXPECT_EQ(core::schema::EnumValueName(subcategory, 52), "52");
}

TEST(RegisteredOnlySchemasTest, LabelFileIsIncludedEverywhere) {
  InitLabelSchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindMessageTypeByName("velmor.api.ApiInclusion"), nullptr);
  const auto* by_name = pool->FindExtensionByName("velmor.api.inclusion");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(pool->FindExtensionByNumber(google::protobuf::FileOptions::descriptor(),
                                        proto2::option_numbers::kInclusion),
            by_name);
  const auto* label_file = pool->FindFileByName("tech/label/proto/label.proto");
  ASSERT_NE(label_file, nullptr);
  ASSERT_EQ(label_file->dependency_count(), 2);
  EXPECT_EQ(label_file->dependency(1)->name(), "velmor/api/inclusion.proto");
  const auto& inclusion = label_file->options().GetExtension(::velmor::api::inclusion);
  EXPECT_EQ(std::vector<std::string>(inclusion.scopes().begin(), inclusion.scopes().end()),
            std::vector<std::string>{"all"});
}

}  // namespace
}  // namespace tech::label
