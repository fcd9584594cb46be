// The registry's schema and its empty process-wide instance.
#include "privacy/context/core/configurationregistry.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "privacy/context/core/attributes_dl/exported_evaluation_config.pb.h"

namespace configurationregistry {
namespace {

TEST(ConfigurationRegistry, SchemaIsRegisteredUnderItsPath) {
  InitConfigurationRegistry();
  // Looks the file up by its full path, the key under which the generated pool knows it; another
  // path would give null.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "privacy/context/core/attributes_dl/exported_evaluation_config.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "privacy.context");
  const auto* configs = file->FindMessageTypeByName("ExportedEvaluationConfigs");
  ASSERT_NE(configs, nullptr);
  const auto* list = configs->FindFieldByNumber(1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->name(), "configs");
  EXPECT_TRUE(list->is_repeated());
  // Comparing pointers is enough, since a message type has a single descriptor within its pool.
  EXPECT_EQ(list->message_type(), privacy::context::ExportedEvaluationConfig::descriptor());
}

TEST(ConfigurationRegistry, EvaluationIdZeroIsWrittenWhenPresent) {
  privacy::context::ExportedEvaluationConfig config;
  EXPECT_EQ(config.SerializeAsString(), "");
  config.set_evaluation_id(0);
  // 08 is the tag of field 1 as a varint and 00 its value. The length 2 is passed explicitly
  // because the literal contains a zero byte, at which a plain C string would end.
  EXPECT_EQ(config.SerializeAsString(), std::string("\x08\x00", 2));
}

TEST(ConfigurationRegistry, StartsEmpty) {
  InitConfigurationRegistry();
  // Includes 0 and -1, so that neither a default nor a negative ID passes for an entry.
  for (int64_t id : {int64_t{0}, int64_t{42}, int64_t{-1}}) EXPECT_FALSE(IsRegistered(id)) << id;
}

}  // namespace
}  // namespace configurationregistry
