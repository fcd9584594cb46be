// Bringing the whole program up (static initialisation and every component's
// init) registers no schema file and parses none: a linked file is registered
// and built only when something first needs it, so linking a schema in costs
// no start-up time. Each lookup of the program finds its file and the files it
// imports all the same, in a fresh process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include "base/log/file_sink.h"
#include "base/velmor/init.h"
#include "bench/startup/lazy_schema_lookups.h"
#include "core/component.h"
#include "core/scoped_env.h"
#include "frameworks/debug/marblot/marblotconstants/marblotconstants.h"
#include "net/base/netmon/netmon.h"
#include "net/proto2/proto/linked_schemas.h"
#include "net/proto2/schema_lookup.h"
#include "net/rpc/binary_log.h"
#include "net/rpc/binary_log_queue.h"
#include "net/rpc/congestion_monitor.h"
#include "net/rpc/payload_compression.h"
#include "net/util/wexnetutil/patterns.h"
#include "offline/customer_onboard/prendix/setup/run.h"
#include "production/machine_locality/machinelocality.h"
#include "production/machine_locality/prodhostname/prodhostname.h"
#include "stats/numora/builtindata/builtindata.h"
#include "stats/numora/handle.h"
#include "webutil/safehtml/template.h"

namespace {

using google::protobuf::DescriptorPool;
using startup_test::kProcessInfoFile;
using startup_test::Lookup;
using startup_test::Lookups;
using startup_test::MissingImport;
using startup_test::Registered;

// The pool builds this one itself the first time it is asked for, so this
// test cannot see whether start-up had built it before.
constexpr std::string_view kPoolsOwnSchema = "google/protobuf/descriptor.proto";

std::vector<std::string> RegisteredFiles() {
  std::vector<std::string> files;
  DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  return files;
}

std::vector<std::string> LinkedFiles() {
  std::vector<std::string> files;
  for (const auto* linked = proto2::internal::LinkedSchemas(); linked != nullptr; linked = linked->next()) {
    files.push_back(linked->table()->filename);
  }
  return files;
}

TEST(LazySchemaTest, ProgramInitParsesNoRegisteredSchema) {
  prendix::InitProgram();

  const std::vector<std::string> files = RegisteredFiles();
  const std::vector<std::string> linked = LinkedFiles();
  std::vector<std::string> parsed;
  for (const std::string& file : files) {
    if (file != kPoolsOwnSchema && DescriptorPool::generated_pool()->InternalIsFileLoaded(file)) {
      parsed.push_back(file);
    }
  }
  std::vector<std::string> registered;
  for (const std::string& file : linked) {
    if (Registered(file)) registered.push_back(file);
  }
  // The program's own schemas are linked in...
  EXPECT_GT(linked.size(), 300u);
  // ...none of them was registered (decoded to index its names) on the way up...
  EXPECT_TRUE(registered.empty()) << "registered at start-up: " << testing::PrintToString(registered);
  // ...and none of them (nor a library's) was parsed.
  EXPECT_TRUE(parsed.empty()) << "parsed at start-up: " << testing::PrintToString(parsed);
  // The built-in stats tag metadata is decoded by its first reader, not here.
  EXPECT_EQ(builtindata::internal::DecodeCount(), 0);
}

// Work that --version and --help never need waits for its first use: the
// tasks that would have nothing to do yet, the fixed expressions nothing has
// matched against, the debug pages' templates and the zstd contexts. A fresh
// process: some of this is process-wide.
void ExitWithDeferredWorkListing() {
  prendix::InitProgram();
  std::vector<std::string> done;
  if (rpc::binaryLogQueue().writerStarted()) done.push_back("binary-log writer");
  if (logging::TheFileSink().FlushTaskStarted()) done.push_back("log files' flush task");
  if (netmon::PurgeTaskStarted()) done.push_back("connection monitor's purge");
  if (rpc::internal::DefaultCongestionTickerStarted()) done.push_back("congestion monitor's ticker");
  if (machinelocality::DefaultInstance()->HasWatcher()) done.push_back("locality watch");
  if (marblotconstants::AlwaysIgnoredRegexCompiled()) done.push_back("always-ignored expression");
  if (numora::internal::ExpressionsCompiled()) done.push_back("numora tag-cleaning expressions");
  if (validation::SatelliteClusterRECompiled()) done.push_back("satellite cluster expression");
  if (rpc::internal::zstdContextsMadeForTest() != 0) done.push_back("zstd contexts");
  if (const int n = safehtml::internal::ParseCount(); n != 0) done.push_back(std::to_string(n) + " page templates");
  for (int i = 0; i < wexnetutil::kPatternCount; ++i) {
    if (wexnetutil::IsCompiled(static_cast<wexnetutil::Pattern>(i))) done.push_back("path pattern " + std::to_string(i));
  }
  if (!done.empty()) std::fprintf(stderr, "done at start-up: %s\n", testing::PrintToString(done).c_str());
  std::exit(done.empty() ? 0 : 1);
}

TEST(LazyStartDeathTest, ProgramInitLeavesFirstUseWorkToItsFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithDeferredWorkListing(), testing::ExitedWithCode(0), "");
}

TEST(LazySchemaTest, FirstUseParsesOnlyWhatItNeeds) {
  prendix::InitProgram();
  const auto* descriptor = DescriptorPool::generated_pool()->FindFileByName("google/protobuf/duration.proto");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_TRUE(DescriptorPool::generated_pool()->InternalIsFileLoaded("google/protobuf/duration.proto"));
  EXPECT_FALSE(DescriptorPool::generated_pool()->InternalIsFileLoaded("google/protobuf/struct.proto"));
}

TEST(LazySchemaTest, NodeAgentAndOutboundSchemasAreLinkedAndFound) {
  prendix::InitProgram();
  const std::vector<std::string> files = LinkedFiles();
  for (const char* file : {"production/dependency/rpc/outboundacl/proto/protocols.proto",
                           "pellar/pellarletlib/userspace_monitor.proto",
                           "production/machine_locality/proto/prodhostname.proto",
                           "privacy/context/proto/privacy_context_delta.proto",
                           "privacy/context/go/monitoring_data.proto",
                           "privacy/context/core/attributes_dl/exported_evaluation_config.proto"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
    EXPECT_NE(proto2::FindFile(file), nullptr) << file;
  }
}

// Runs one lookup in this (fresh) process: exits 0 when it found its file and
// every import, 1 with the reason otherwise.
void RunFreshLookup(const Lookup& lookup) {
  prendix::InitProgram();
  if (Registered(lookup.file)) {
    std::fprintf(stderr, "%s registered before the lookup\n", std::string(lookup.file).c_str());
    std::_Exit(1);
  }
  const std::string failure = lookup.run();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(LazySchemaDeathTest, EachLookupFindsItsFileAndImportsInAFreshProcess) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process each: nothing registered yet
  for (const Lookup& lookup : Lookups()) {
    EXPECT_EXIT(RunFreshLookup(lookup), testing::ExitedWithCode(0), "") << lookup.name;
  }
  GTEST_FLAG_SET(death_test_style, style);
}

void AddWithImports(const google::protobuf::FileDescriptor* file, std::set<std::string>& files) {
  if (file == nullptr || !files.insert(std::string(file->name())).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) AddWithImports(file->dependency(i), files);
}

// Starts the whole program in this (fresh) process, start-up hooks included:
// the trace sink's hook writes the message-set record of the process
// description. Exits 0 when that registered the description's file and no
// other file extending the message set beyond what the record's two items
// import (reflection over the set would have registered them all) and the
// congestion monitor's ticker, left for after the hooks, has started; 1 with
// the reason otherwise.
[[noreturn]] void ExitAfterWholeStart() {
  prendix::InitProgram();
  const char* argv[] = {"prendix", nullptr};
  velmor::Init(1, const_cast<char**>(argv));
  // What start-up left for after the hooks has started by now.
  if (!rpc::internal::DefaultCongestionTickerStarted()) {
    std::fprintf(stderr, "the congestion monitor's ticker did not start after the start-up hooks\n");
    std::_Exit(1);
  }
  std::vector<std::string> registered;
  for (const std::string& file : LinkedFiles()) {
    if (Registered(file)) registered.push_back(file);
  }
  std::set<std::string> needed;
  AddWithImports(proto2::FindFile(kProcessInfoFile), needed);
  AddWithImports(proto2::FindFile("perftools/tracing/proto/trace_log_entry_metadata.proto"), needed);
  const google::protobuf::Descriptor* set = proto2::FindMessage("proto2.bridge.MessageSet");
  proto2::RegisterExtensionsOf(set);
  std::vector<const google::protobuf::FieldDescriptor*> members;
  DescriptorPool::generated_pool()->FindAllExtensions(set, &members);
  std::set<std::string> extenders;
  for (const google::protobuf::FieldDescriptor* member : members) extenders.insert(std::string(member->file()->name()));
  std::vector<std::string> extra;
  for (const std::string& file : registered) {
    if (extenders.count(file) != 0 && needed.count(file) == 0) extra.push_back(file);
  }
  if (std::find(registered.begin(), registered.end(), kProcessInfoFile) == registered.end()) {
    std::fprintf(stderr, "the process description's file was not registered: no record written?\n");
    std::_Exit(1);
  }
  if (extenders.size() < 10) {
    std::fprintf(stderr, "only %zu files extend the message set\n", extenders.size());
    std::_Exit(1);
  }
  if (!extra.empty()) std::fprintf(stderr, "message-set members registered: %s\n", testing::PrintToString(extra).c_str());
  std::_Exit(extra.empty() ? 0 : 1);
}

TEST(LazySchemaDeathTest, ProcessRecordRegistersNoOtherMessageSetMember) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitAfterWholeStart(), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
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
    "privacy/context/defaults",                   // the default privacy configuration
    "base/envaddr",                               // the sidecar address
    "perftools/tracing/tracesink",                // the trace sink
    "perftools/tracing/trace",                    // the bucketed sampler
    "perftools/tracing/trace",                    // the sampling interval
    "net/rpc/contrib/rpcinjectz2",                // fault-injection switches and start-up rules
    "net/rpc/contrib/rpcinjectz2/server",         // the server-side injection switch
    "privacy/context/privacycontext",             // the limits of the privacy context's debug records
    "net/rpc/rpctrace",                           // the sidecar monitor address
    "net/rpc",                                    // the proxy-flag check
    "net/rpc",                                    // the binary-log flush starter
    "net/rpc",                                    // the machine-owner lookup
    "net/rpc",                                    // the default-subsetter check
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
