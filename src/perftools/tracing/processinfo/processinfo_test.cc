// The process description over cluster-task environments, its encodings, the
// normalised host name, the build description and the registered schemas.
#include "perftools/tracing/processinfo/processinfo.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build/build_info.h"
#include "base/log/settings.h"
#include "base/velmor/init.h"
#include "core/fake_clock.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "net/proto2/bridge/message_set.h"
#include "net/util/localip/localip.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "production/machine_locality/hostname/hostnameinit.h"

namespace processinfo {
namespace {

using perftools::tracing::ProcessInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Brings the process up once under a fixed clock, then checks the description that New builds
// against a controlled environment, hosts file and host name. Tests that depend on start-up call
// StartProcess themselves, so they can run alone or in another order. Inputs are swapped through
// scoped environment variables and scoped hook replacements, and the address and identity caches
// are reset on both sides of a replacement so that no result leaks between tests. The remaining
// tests call the helpers directly, compare exact wire bytes, and look up the registered schemas by
// name.
constexpr core::Time kStart{std::chrono::milliseconds(1'700'000'123'250)};

// Brings the process up once, the way the entry does.
void StartProcess() {
  // The flag is shared by all callers, so the later calls in this process return without
  // initialising again.
  static std::once_flag once;
  std::call_once(once, [] {
    // The start time is taken at initialisation, here from a fixed clock.
    const core::FakeClock clock(kStart);
    // This must run while the fake clock is alive. The clock goes away with the lambda, and the
    // start time checked in FieldsSetByNew is the one taken here.
    InitProcessinfo();
    // The array ends with a null pointer as argv does in C, and the count of 2 passed below leaves
    // it out.
    const char* argv[] = {"processinfo_test", "--logtostderr", nullptr};
    velmor::Init(2, const_cast<char**>(argv));
  });
}

// Building from the iterator range keeps zero bytes, which a C string literal would cut at.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// New reads the environment on each call, so one process can run through several task
// environments. Without a handle there is no pellardata at all, although the other variables are
// set. A handle that does not parse gives a warning but still keeps the fields that come from the
// other variables.
TEST(ProcessInfoTest, ClusterTaskEnvironments) {
  StartProcess();
  // A null handle leaves the variable unset, which differs from an empty one. The warnings are
  // compared as a whole list, so an extra warning fails the case too.
  struct Case {
    std::string name;
    const char* handle;
    const char* appclass;
    const char* job_priority;
    std::vector<std::string> warnings;
    std::optional<ProcessInfo::PellarData> want;  // nothing: no pellardata
  };
  // Starts from the four values that the variables set before the loop give in every case with a
  // handle, then lets the case add its own fields.
  auto data = [](auto fill) {
    ProcessInfo::PellarData d;
    d.set_pellar_cell("ce");
    d.set_wolvey_cell("lo");
    d.set_jobuid(77);
    d.set_alloc_priority_when_scheduled(-5);
    fill(d);
    return d;
  };
  // The warning quotes this expression literally. For logs.3.myjob.alice.12345 the prefix is
  // skipped and the groups give task 3, job myjob, user alice and task uid 12345; bogus has no
  // dots and cannot match.
  const std::string expression = R"(/^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$/)";
  // 2147483648 is one above the largest int32, so the priority stays unset, as it does for x. An
  // unknown class also leaves its field unset, and neither adds a warning. The parsed handle
  // expects an accounting user that is present but empty, although its variable is unset.
  const Case cases[] = {
      {"workstation", nullptr, "BEST_EFFORT", "1", {}, std::nullopt},
      {"bogus handle",
       "bogus",
       "BEST_EFFORT",
       "2147483648",
       {"pellarletlib: \"bogus\" does not match " + expression},
       data([](auto& d) { d.set_app_class(pellar::AppClass::LATENCY_TOLERANT_SECONDARY); })},
      {"parsed handle", "logs.3.myjob.alice.12345", "PRODUCTION_BATCH", "9", {}, data([](auto& d) {
         d.set_app_class(pellar::AppClass::LATENCY_TOLERANT_PRIMARY);
         d.set_job_priority_when_scheduled(9);
         d.set_pellaruser("alice");
         d.set_accounting_user("");
         d.set_jobname("myjob");
         d.set_taskid(3);
         d.set_task_handle("logs.3.myjob.alice.12345");
         d.set_taskuid(12345);
       })},
      {"unknown class", "bogus", "BOGUS", "x", {"pellarletlib: \"bogus\" does not match " + expression},
       data([](auto&) {})},
  };
  // These hold for all the cases; the three variables that vary are set inside the loop.
  core::ScopedEnv user("USER", nullptr), cell("PELLAR_CELL", "ce"), lock("LOCKSERVICE_LOCALITY", "lo"),
      uid("PELLAR_JOB_UID", "77"), alloc("PELLAR_ALLOC_PRIORITY_WHEN_SCHEDULED", "-5"),
      accounting("PELLAR_ACCOUNTING_USER", nullptr);
  for (const Case& c : cases) {
    core::ScopedEnv handle("PELLAR_TASK_HANDLE", c.handle), cls("PELLAR_APPCLASS", c.appclass),
        prio("PELLAR_JOB_PRIORITY_WHEN_SCHEDULED", c.job_priority);
    // Called after the scoped variables of this case are in place, as New takes their values at
    // this moment.
    const Description d = New();
    EXPECT_EQ(d.warnings, c.warnings) << c.name;
    // Stops the test on a mismatch, so the bytes below are compared just when both sides have the
    // message.
    ASSERT_EQ(d.info.has_pellardata(), c.want.has_value()) << c.name;
    if (c.want) {
      // Comparing bytes also compares presence: an accounting user set to empty text is written
      // with length 0, while an unset one is not written, though both read as empty.
      EXPECT_EQ(d.info.pellardata().SerializeAsString(), c.want->SerializeAsString()) << c.name;
    }
    // USER is unset: the field is present and empty.
    EXPECT_TRUE(d.info.has_user()) << c.name;
    EXPECT_EQ(d.info.user(), "") << c.name;
  }
}

TEST(ProcessInfoTest, FieldsSetByNew) {
  StartProcess();
  core::ScopedEnv user("USER", "alice");
  const Description first = New();
  const ProcessInfo& info = first.info;
  EXPECT_EQ(info.process_id(), globalpid::Get());
  EXPECT_NE(info.process_id(), 0u);
  EXPECT_EQ(info.user(), "alice");
  EXPECT_EQ(info.prod_uid(), geteuid());
  EXPECT_EQ(info.programming_language(), "c++");
  const std::vector<std::string> args = logging::CommandLineArgs();
  // front() on an empty vector is undefined, so the test has to stop here if there are no
  // arguments.
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(info.executable_name(), args.front());
  EXPECT_EQ(info.command_line(), commandLine());
  EXPECT_THAT(info.executable_name(), HasSubstr("processinfo_test"));
  EXPECT_EQ(info.build_info().linker_build_id(), PRENDIX_TEST_BUILD_ID);
  EXPECT_EQ(info.mappings_size(), 0);
  // The start time is that of initialisation, fixed for the process.
  EXPECT_EQ(info.process_start_time(), 1'700'000'123.25);
  // By now the fake clock is gone, so an equal value shows that New reuses the stored time instead
  // of reading the clock.
  EXPECT_EQ(New().info.process_start_time(), info.process_start_time());
}

// IPv4 addresses go into both lists, while the IPv6 address goes into ip46_address alone, as it
// does not fit a 32-bit field.
TEST(ProcessInfoTest, LocalAddressesInBothLists) {
  StartProcess();
  const core::TempDir dir("processinfo_test");
  const std::string hosts = dir.File("hosts");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before New reads it.
  std::ofstream(hosts) << "10.0.0.1 myhost\n192.168.1.1 myhost\n2001:db8::5 myhost\n";
  auto path = localip::HostsPathOp().ScopedReplace([&] { return hosts; });
  auto host = localip::HostnameOp().ScopedReplace([]() -> core::Result<std::string> { return std::string("myhost"); });
  // Drops addresses that an earlier test may have cached, so that the replaced path and host name
  // are used.
  localip::ResetCacheForTest();
  const ProcessInfo info = New().info;
  // Drops the addresses of the temporary hosts file, so that later tests do not see them.
  localip::ResetCacheForTest();

  EXPECT_THAT(info.ip_address(), ElementsAre(0x0A000001u, 0xC0A80101u));
  ASSERT_EQ(info.ip46_address_size(), 3);
  EXPECT_EQ(info.ip46_address(0), localip::IP::Parse("10.0.0.1")->bytes());
  EXPECT_EQ(info.ip46_address(1), localip::IP::Parse("192.168.1.1")->bytes());
  EXPECT_EQ(info.ip46_address(2), localip::IP::Parse("2001:db8::5")->bytes());

  // A message holding this field alone keeps the expected bytes short and independent of the
  // machine.
  ProcessInfo only_ips;
  only_ips.mutable_ip_address()->CopyFrom(info.ip_address());
  // Tag 0x25 is field 4 as fixed32 (4 * 8 + 5). It comes before both values, so the list is not
  // packed, and each value is little-endian: 0x0A000001 becomes 01 00 00 0A.
  EXPECT_EQ(only_ips.SerializeAsString(), Bytes({0x25, 0x01, 0x00, 0x00, 0x0A, 0x25, 0x01, 0x01, 0xA8, 0xC0}));
}

TEST(ProcessInfoTest, Encodings) {
  ProcessInfo group;
  group.mutable_pellardata()->set_pellar_cell("c");
  // A group has no length; it lies between a start tag, 0x33 (6 * 8 + 3), and an end tag, 0x34.
  // Inside, 0x3A is field 7 with a length, here 1.
  EXPECT_EQ(group.SerializeAsString(), Bytes({0x33, 0x3A, 0x01, 'c', 0x34}));

  proto2::bridge::MessageSet set;
  set.MutableExtension(ProcessInfo::message_set_extension)->set_process_id(1);
  // Each item of a message set is group 1 (0x0B) with the type id in field 2 (0x10) and the
  // payload in field 3 (0x1A). The varint F7 9E 80 03 is 6295415, the extension number checked in
  // SchemasRegisteredAfterStartUp.
  EXPECT_THAT(set.SerializeAsString(), StartsWith(Bytes({0x0B, 0x10, 0xF7, 0x9E, 0x80, 0x03, 0x1A})));
}

TEST(ProcessInfoTest, NormalizedHostname) {
  // The first row loses its port, its domain and the -V6 ending, and is put in lower case. A space
  // ends the name as well, and names too short for an ending, or empty, pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Dev-Box-V6.example.net:8080", "dev-box"},
      {"abcd12-v4", "abcd12"},
      {"host name", "host"},
      {"ab", "ab"},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) {
    auto host = HostnameOp().ScopedReplace([raw = raw] { return raw; });
    EXPECT_EQ(normalizedHostname(), want) << raw;
  }
}

// Without a machine identity the raw name is the operating system's.
TEST(ProcessInfoTest, HostnameFromTheSystemWithoutAMachineIdentity) {
  StartProcess();
  // A path that does not exist makes the identity lookup fail, which forces the fallback to the
  // system's name.
  auto identity = hostnameinit::IdentityPath().ScopedReplace([] { return std::string("/nonexistent/identity.pb"); });
  auto system = hostnameinit::OSHostname().ScopedReplace(
      []() -> core::Result<std::string> { return std::string("Sys-Box-V6.example.net:8080"); });
  // An identity or name cached by an earlier New would otherwise hide both replacements.
  hostnameinit::ResetCache();
  EXPECT_EQ(New().info.hostname(), "sys-box");
  hostnameinit::ResetCache();
}

// The names used in the environment differ from the enum's own: BEST_EFFORT, for instance, is
// LATENCY_TOLERANT_SECONDARY. Empty text is an error like an unknown name, not a default class.
TEST(ProcessInfoTest, AppClassNames) {
  EXPECT_EQ(*toAppClassEnum("BEST_EFFORT"), pellar::AppClass::LATENCY_TOLERANT_SECONDARY);
  EXPECT_EQ(*toAppClassEnum("PRODUCTION_BATCH"), pellar::AppClass::LATENCY_TOLERANT_PRIMARY);
  EXPECT_EQ(*toAppClassEnum("LATENCY_OPTIMIZED"), pellar::AppClass::LATENCY_OPTIMIZED);
  EXPECT_EQ(toAppClassEnum("BOGUS").error().Message(), "invalid AppClass.Type: BOGUS");
  EXPECT_EQ(toAppClassEnum("").error().Message(), "invalid AppClass.Type: ");
}

TEST(BuildInfoTest, FromStampedValues) {
  using devtools::api::buildinfo::BuildInfo;
  const build::BuildValues unstamped = build::Normalize(build::StampedTexts{});
  // The error in place of a linker build ID is not passed on; the field is set to empty text. The
  // zero time likewise becomes timestamp 0.
  const BuildInfo b = newBuildInfo(unstamped, core::Time(), core::New("no build id"));
  EXPECT_EQ(b.build_target(), "unknown");
  EXPECT_EQ(b.build_timestamp(), 0);
  EXPECT_EQ(b.build_changelist(), 0);
  EXPECT_EQ(b.build_dir(), ".");
  EXPECT_EQ(b.build_depot_path(), "redacted");
  EXPECT_EQ(b.build_client(), "redacted");
  EXPECT_EQ(b.build_client_status(), BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED);
  EXPECT_EQ(b.lomvar_snapshot(), 0);
  EXPECT_EQ(b.build_id(), "unknown");
  EXPECT_EQ(b.linker_build_id(), "");
  EXPECT_EQ(b.build_label(), "");
  EXPECT_EQ(b.baseline_changelist(), 0);
  const google::protobuf::Reflection* r = b.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> present;
  // ListFields reports fields that are present, so it tells a field set to zero or empty text from
  // one left unset, which the getters above cannot.
  r->ListFields(b, &present);
  std::vector<int> numbers;
  for (const auto* f : present) numbers.push_back(f->number());
  std::sort(numbers.begin(), numbers.end());
  // Twelve numbers, as many as the values checked above: newBuildInfo sets them all even when
  // nothing was stamped.
  EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 14, 16));

  struct Case {
    std::string mint, snapshot, changelist;
    BuildInfo::BuildClientStatus status;
    int64_t want_snapshot, want_changelist;
  };
  // Text that is not wholly a number gives 0, so 12x does not become 12. A changelist too large
  // for int64 gives 0 rather than the largest value, and a negative one is kept.
  const Case cases[] = {
      {"0", "42", "123", BuildInfo::MODIFIED, 42, 123},
      {"1", "unknown", "-7", BuildInfo::MINT, 0, -7},
      {"2", "12x", "99999999999999999999", BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from a copy of the unstamped values keeps the cases independent of each other.
    build::BuildValues v = unstamped;
    v.build_client_mint_status = c.mint;
    v.lomvar_snapshot = c.snapshot;
    v.build_changelist = c.changelist;
    v.build_baseline_changelist = c.changelist;
    // The build ID bytes are written as lower-case hex with two digits each, so 0x01 keeps its
    // leading zero.
    const BuildInfo got = newBuildInfo(v, core::Time(std::chrono::seconds(1'600'000'000)), std::vector<uint8_t>{0xAB, 0x01});
    EXPECT_EQ(got.build_client_status(), c.status) << c.mint;
    EXPECT_EQ(got.lomvar_snapshot(), c.want_snapshot) << c.snapshot;
    EXPECT_EQ(got.build_changelist(), c.want_changelist) << c.changelist;
    EXPECT_EQ(got.baseline_changelist(), c.want_changelist) << c.changelist;
    EXPECT_EQ(got.build_timestamp(), 1'600'000'000);
    EXPECT_EQ(got.linker_build_id(), "ab01");
  }
}

// The test executable is linked with a fixed build ID (CMakeLists.txt).
TEST(BuildInfoTest, LinkerBuildIdOfThisBinary) {
  EXPECT_EQ(newBuildInfo(build::Values(), build::Time(), build::LinkerBuildID()).linker_build_id(),
            PRENDIX_TEST_BUILD_ID);
}

TEST(ProcessInfoTest, SchemasRegisteredAfterStartUp) {
  StartProcess();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The lookup goes by name in the pool of generated files, so it finds the schema just when its
  // generated code is linked in.
  const google::protobuf::FileDescriptor* file = pool->FindFileByName("perftools/tracing/proto/process_info.proto");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // ElementsAre also fixes the order, which is that of the imports in the proto file.
  EXPECT_THAT(imports, ElementsAre("devtools/api/buildinfo/buildinfo.proto", "net/proto2/bridge/proto/message_set.proto",
                                   "pellar/common/app_class.proto"));
  ASSERT_NE(pool->FindMessageTypeByName("perftools.tracing.ProcessInfo"), nullptr);
  ASSERT_NE(pool->FindMessageTypeByName("perftools.tracing.ArtifactMapping"), nullptr);
  ASSERT_NE(pool->FindMessageTypeByName("devtools.api.buildinfo.BuildInfo"), nullptr);
  // The extension is declared inside its message, so the message's name is part of its full name.
  const auto* pi = pool->FindExtensionByName("perftools.tracing.ProcessInfo.message_set_extension");
  const auto* bi = pool->FindExtensionByName("devtools.api.buildinfo.BuildInfo.message_set_extension");
  ASSERT_NE(pi, nullptr);
  ASSERT_NE(bi, nullptr);
  EXPECT_EQ(pi->number(), 6295415);
  EXPECT_EQ(bi->number(), 39194249);
  EXPECT_EQ(pi->containing_type()->full_name(), "proto2.bridge.MessageSet");
  const auto* info = pool->FindMessageTypeByName("perftools.tracing.ProcessInfo");
  EXPECT_EQ(info->FindFieldByName("pellardata")->type(), google::protobuf::FieldDescriptor::TYPE_GROUP);
  // Matches the repeated tags checked in LocalAddressesInBothLists; a packed field would change
  // the bytes.
  EXPECT_FALSE(info->FindFieldByName("ip_address")->is_packed());
  EXPECT_TRUE(info->IsExtensionNumber(200));
  EXPECT_TRUE(info->IsExtensionNumber(300));
  // Reserved names and numbers cannot be declared again in the schema, which keeps old data from
  // being read as a new field.
  EXPECT_TRUE(info->IsReservedName("build_data"));
  EXPECT_TRUE(info->IsReservedNumber(12));
}

}  // namespace
}  // namespace processinfo
