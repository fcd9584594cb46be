// Bringing the whole program up (static initialisation and every component's
// init) registers the schemas but parses none of them: a file descriptor is
// built only when something first asks for it, so linking a schema in costs
// no start-up time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include "base/velmor/init.h"
#include "core/scoped_env.h"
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
                           "privacy/context/go/monitoring_data.proto",
                           "privacy/context/core/attributes_dl/exported_evaluation_config.proto"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
  }
}

// The start-up hooks of a whole program start, in the order Init runs them,
// each named by the component that registered it. The logging hook that each
// service-descriptor registration adds is counted apart.
const std::vector<std::string> kHooksOutsideAClusterTask = {
    "base/velmor",                                // the delayed flush
    "base/velmor",                                // the usage record
    "base/log",                                   // the process log's start-up record
    "base/retiredflag",                           // the retired-flag warnings
    "net/rpc/userconnectionlimitconfig",          // the per-user connection limits
    "production/machine_locality/logging",        // flush of the early log buffer
    "privacy/rollouts/rolloutsignalmapping",      // the rollout-signal mapping
    "stats/numora",                               // the stats tag checks
    "production/prodlayer",                       // the production dependency layer
    "production/machine_locality/hostnameinit",   // the host-name cache reset
    "base/envaddr",                               // the sidecar address
    "perftools/tracing/tracesink",                // the trace sink
    "perftools/tracing/trace",                    // the bucketed sampler
    "perftools/tracing/trace",                    // the sampling interval
    "net/rpc/contrib/rpcinjectz2",                // fault-injection switches and start-up rules
    "net/rpc/contrib/rpcinjectz2/server",         // the server-side injection switch
    "net/rpc/rpctrace",                           // the sidecar monitor address
    "net/rpc",                                    // the machine-owner lookup
};
constexpr size_t kServiceRegistrationHooks = 6;

// Inside a cluster task the usage reporter is set up before the cache reset.
std::vector<std::string> HooksInsideAClusterTask() {
  std::vector<std::string> hooks = kHooksOutsideAClusterTask;
  hooks.insert(std::find(hooks.begin(), hooks.end(), "production/machine_locality/hostnameinit"),
               "production/machine_locality/prodhostname/reporting");
  return hooks;
}

// Brings the program up in this (fresh) process and ends it with status 0
// when the registered hooks are `want`, 1 with the listing otherwise.
[[noreturn]] void ExitWithHookListing(const std::vector<std::string>& want) {
  prendix::InitProgram();
  std::vector<std::string> listed;
  size_t registrations = 0;
  for (const velmor::RegisteredHook& hook : velmor::RegisteredInitHooks()) {
    if (hook.caller.find("ServiceDesc") != std::string::npos) {
      ++registrations;
    } else {
      listed.push_back(hook.component);
    }
  }
  const bool same = listed == want && registrations == kServiceRegistrationHooks;
  if (!same) {
    std::fprintf(stderr, "hooks: %s\nservice registration hooks: %zu\n", testing::PrintToString(listed).c_str(),
                 registrations);
  }
  std::exit(same ? 0 : 1);
}

// Each case brings the program up in a process of its own: the environment
// is read during component init, once per process.
TEST(StartupHooksTest, WholeProgramStartRegistersTheHooksInRunOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    core::ScopedEnv outside("PELLAR_TASK_HANDLE", nullptr);
    EXPECT_EXIT(ExitWithHookListing(kHooksOutsideAClusterTask), testing::ExitedWithCode(0), "")
        << "outside a cluster task";
  }
  {
    core::ScopedEnv inside("PELLAR_TASK_HANDLE", "0.job.user.cell");
    EXPECT_EXIT(ExitWithHookListing(HooksInsideAClusterTask()), testing::ExitedWithCode(0), "")
        << "inside a cluster task";
  }
}

}  // namespace
