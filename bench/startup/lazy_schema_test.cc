// Bringing the whole program up (static initialisation and every component's
// init) registers the schemas but parses none of them: a file descriptor is
// built only when something first asks for it, so linking a schema in costs
// no start-up time.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include "core/component.h"
#include "offline/customer_onboard/prendix/setup/run.h"

namespace {

using google::protobuf::DescriptorPool;

// The pool builds this one itself the first time it is asked for, so this
// test cannot see whether start-up had built it before.
constexpr std::string_view kPoolsOwnSchema = "google/protobuf/descriptor.proto";

std::vector<std::string> RegisteredFiles() {
  std::vector<std::string> files;
  DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  return files;
}

TEST(LazySchemaTest, ProgramInitParsesNoRegisteredSchema) {
  prendix::InitProgram();

  const std::vector<std::string> files = RegisteredFiles();
  int own = 0;
  std::vector<std::string> parsed;
  for (const std::string& file : files) {
    if (file.rfind("google/protobuf/", 0) != 0) ++own;
    if (file != kPoolsOwnSchema && DescriptorPool::generated_pool()->InternalIsFileLoaded(file)) {
      parsed.push_back(file);
    }
  }
  // The program's own schemas are linked in and registered...
  EXPECT_GT(own, 10) << "registered files: " << files.size();
  // ...and none of them (nor a library's) was parsed on the way up.
  EXPECT_TRUE(parsed.empty()) << "parsed at start-up: " << testing::PrintToString(parsed);
}

TEST(LazySchemaTest, FirstUseParsesOnlyWhatItNeeds) {
  prendix::InitProgram();
  const auto* descriptor = DescriptorPool::generated_pool()->FindFileByName("google/protobuf/duration.proto");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_TRUE(DescriptorPool::generated_pool()->InternalIsFileLoaded("google/protobuf/duration.proto"));
  EXPECT_FALSE(DescriptorPool::generated_pool()->InternalIsFileLoaded("google/protobuf/struct.proto"));
}

TEST(LazySchemaTest, NodeAgentAndOutboundSchemasAreRegistered) {
  prendix::InitProgram();
  const std::vector<std::string> files = RegisteredFiles();
  for (const char* file : {"production/dependency/rpc/outboundacl/proto/protocols.proto",
                           "pellar/pellarletlib/userspace_monitor.proto",
                           "production/machine_locality/proto/prodhostname.proto",
                           "privacy/context/proto/privacy_context_delta.proto",
                           "privacy/context/go/monitoring_data.proto"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
  }
}

// Components register their start-up hooks as they come up: those of the
// production environment come up in the order their hooks must run.
TEST(LazySchemaTest, ProductionHooksComeUpInOrder) {
  prendix::InitProgram();
  const std::vector<std::string>& done = core::InitializedComponents();
  std::vector<size_t> at;
  for (const char* name : {"base/retiredflag", "net/rpc/userconnectionlimitconfig",
                           "production/machine_locality/logging", "privacy/rollouts/rolloutsignalmapping",
                           "stats/numora", "production/prodlayer",
                           "production/machine_locality/prodhostname/reporting",
                           "production/machine_locality/hostnameinit"}) {
    const auto found = std::find(done.begin(), done.end(), name);
    ASSERT_NE(found, done.end()) << name;
    at.push_back(static_cast<size_t>(found - done.begin()));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << testing::PrintToString(done);
}

}  // namespace
