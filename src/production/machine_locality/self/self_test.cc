// The machine's own facts over fixture files: the host name from a replaced
// host-name source, locality files named through machine_locality_data_dir,
// a universe table read from a fixture path, and a migration count in a
// temporary directory that the tests raise to make every cache compute again.
#include "production/machine_locality/self/self.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "core/clock.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "production/machine_locality/hostname/hostnameinit.h"
#include "production/machine_locality/norvak/produniverse.h"
#include "production/machine_locality/norvak/universe.pb.h"
#include "production/machine_locality/proto/locality_data.pb.h"
#include "production/ztmcache/ztmcache.h"
#include "util/status/classify.h"

namespace self {
namespace {

namespace pml = production::machine_locality;
namespace fs = std::filesystem;

// Whether the process runs a test of this file. In a test group the
// environment below is every file's: another file's death test runs in a
// child that ends without TearDown, and would leave the directory behind.
bool RunsATestOfThisFile() {
  // Runs the machine facts end to end with a fake host name and real files. The Machine
  // environment installs the replaced sources once and only then calls InitSelf. A test writes its
  // locality files, calls MoveTo to choose the host, and reads the caches, which compute from
  // whatever name, files and data directory are in place at that moment. The migration count is
  // shared by the whole process, while each test has its own data directory. Errors are compared
  // as full text, so the wording in self.cc is part of what is tested.
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(t);
      // should_run respects the test filter, and the string_view makes this a comparison of
      // contents, since equal file names may sit at different addresses.
      if (info.should_run() && std::string_view(info.file()) == __FILE__) return true;
    }
  }
  return false;
}

// The process-wide set-up, before any component init runs: the migration
// directory (so that the host name and the facts follow the count), no
// identity file, and the operating system's host name.
class Machine : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!RunsATestOfThisFile()) return;
    static_cast<void>(core::Now());  // the clock slot outlives the exit hooks
    tmp = std::make_unique<core::TempDir>("self_test");
    dir = tmp->path();
    fd = ::open((dir + "/count").c_str(), O_RDWR | O_CREAT, 0644);
    // The count file has its four bytes before InitSelf builds the process caches and their
    // migration checker.
    Count(0);
    static_cast<void>(migrationinfo::DefaultDirectory().Replace([d = dir] { return d; }));
    static_cast<void>(hostnameinit::IdentityPath().Replace([d = dir] { return d + "/no-identity.pb"; }));
    // Captures this and reads name at every call, so a name set later by MoveTo is seen without
    // replacing the source again.
    static_cast<void>(hostnameinit::OSHostname().Replace([this]() -> core::Result<std::string> { return name; }));
    InitSelf();
  }
  void TearDown() override {
    // When SetUp returned early, fd is still -1 and tmp is null, so there is nothing to close or
    // remove.
    if (fd >= 0) ::close(fd);
    tmp.reset();
  }
  // Writes at offset 0 each time, so the file stays one four-byte number in the machine's own byte
  // order and never grows.
  void Count(uint32_t n) { ASSERT_EQ(::pwrite(fd, &n, sizeof n, 0), 4); }

  // Moves the process to a machine of that name: every cache computes again.
  void MoveTo(const std::string& host) {
    // The name changes before the count goes up, so a cache that notices the new count already
    // finds the new host. The first call writes 1, which differs from the 0 of SetUp, and naming
    // the same host again still forces a new computation.
    name = host;
    hostnameinit::ResetCache();
    Count(++migrations);
  }

  std::unique_ptr<core::TempDir> tmp;
  std::string dir;
  std::string name = "cs-6000-default";
  int fd = -1;
  uint32_t migrations = 0;
};

// Registered during static initialisation, before the tests start. GoogleTest owns the object and
// deletes it, so this pointer must not be freed.
Machine* const machine = static_cast<Machine*>(::testing::AddGlobalTestEnvironment(new Machine));

// Builds a locality file with a single entry; the tests use prefix "abc" to answer for host
// "abc12".
std::string Map(pml::LocalityKind kind, const std::string& prefix, const pml::Value& value) {
  pml::LocalityMap m;
  m.set_kind(kind);
  pml::PrefixMap* e = m.add_entry();
  e->set_prefix(prefix);
  *e->mutable_value() = value;
  return m.SerializeAsString();
}

pml::Value Text(const std::string& s) {
  pml::Value v;
  v.set_stringval(s);
  return v;
}

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // round_ is static and outlives each fixture object, so the first test gets locality-1, the
    // next locality-2, and none sees another's files.
    data_ = machine->dir + "/locality-" + std::to_string(++round_);
    fs::create_directories(data_);
    ASSERT_TRUE(flag::Set("machine_locality_data_dir", data_).ok());
  }
  void Write(const std::string& file, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a following read.
    std::ofstream(data_ + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The table file of the fixture, read as the process reads its own.
  produniverse::Table Table(const std::vector<std::pair<std::string, std::string>>& universes) {
    // Records keep the given order and duplicates are not merged, which the duplicate-id case
    // relies on.
    pml::norvak::Universes all;
    for (const auto& [id, name] : universes) {
      pml::norvak::Universe* u = all.add_universe();
      u->set_id(id);
      u->set_name(name);
    }
    Write("prod_universe_data.pb", all.SerializeAsString());
    return produniverse::ReadTable(data_ + "/prod_universe_data.pb");
  }

  std::string data_;
  static inline int round_ = 0;
};

// Puts universe and error into one string, such as "p1/partner" or "none error: ...", so one
// comparison covers both.
std::string Describe(const UniverseAnswer& a) {
  std::string out = a.universe ? a.universe->ID() + "/" + a.universe->Name() : "none";
  if (a.error) out += " error: " + a.error.Message();
  return out;
}

TEST_F(SelfTest, ProcessCachesAndTheUniverseSchemaAfterStartUp) {
  // A workstation: its host kind has no locality data.
  machine->MoveTo("cs-6000-default");
  Caches& caches = ProcessCaches();
  for (auto* cache : {&caches.ClusterName, &caches.BuildingType, &caches.MetroName, &caches.ContinentName,
                      &caches.CloudUniverseName, &caches.CloudRegionName, &caches.CloudZoneName,
                      &caches.ProdRegionName, &caches.ProdZoneName, &caches.CoveringClusters, &caches.ProdUniverse}) {
    EXPECT_NE(cache->get(), nullptr);
  }
  // The message comes from the validity check in lookup, before a metro file is opened; none
  // exists in this test.
  EXPECT_EQ(getStringFromCache(*caches.MetroName).error().Message(),
            "generic::invalid_argument: metro mapping does not exist for \"cs-6000-default\"");
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                "production/machine_locality/norvak/universe.proto"),
            nullptr);
}

TEST_F(SelfTest, UniverseOfAWorkstationAndOverrides) {
  machine->MoveTo("cs-6000-default");
  std::unique_ptr<Caches> caches = NewCaches();
  const produniverse::Table missing = produniverse::ReadTable(data_ + "/absent.pb");
  const produniverse::Table table = Table({{"vlm", "first"}, {"p1", "partner"}, {"vlm", "second"}, {"", "blank"}});
  const std::string open_error = "cannot open data source: open " + data_ + "/absent.pb: no such file or directory";
  struct Case {
    const char* name;
    // Held by reference, so both tables must outlive the array of cases.
    const produniverse::Table& table;
    envsnap::Snapshot over;
    std::string want;
  };
  // The workstation row uses the missing table yet expects no error, because the failed identifier
  // lookup returns first. The empty override is set, so it searches for the id "" and finds the
  // blank record.
  const Case cases[] = {
      {"workstation", missing, envsnap::Take(nullptr), "none"},
      {"override in the table", table, envsnap::Take("p1"), "p1/partner"},
      {"override, table missing", missing, envsnap::Take("p1"), "none error: " + open_error},
      {"empty override", table, envsnap::Take(""), "/blank"},
      {"override not in the table", table, envsnap::Take("zz"), "none"},
      {"duplicate id: the later record", table, envsnap::Take("vlm"), "vlm/second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(myProdUniverse(*caches, c.table, c.over)), c.want);
  }
  EXPECT_EQ(missing.dataError.Message(), open_error);
  EXPECT_TRUE(table.Find("vlm")->IsVelmor());
  EXPECT_FALSE(table.Find("p1")->IsVelmor());
}

TEST_F(SelfTest, FactsOfAProductionHost) {
  machine->MoveTo("abc12");
  pml::Value zones;
  (*zones.mutable_cloud_zones()->mutable_assignment())[pml::Value::PRODUCTION].set_primary("zone-a");
  pml::Value staging_only;
  (*staging_only.mutable_cloud_zones()->mutable_assignment())[pml::Value::STAGING].set_primary("zone-s");
  pml::Value covering;
  covering.mutable_coverage_domain()->add_covered_by_clusters("xx");
  covering.mutable_coverage_domain()->add_covered_by_clusters("yy");
  Write("metro.pb", Map(pml::METRO, "abc", Text("ams")));
  Write("cloud_zone.pb", Map(pml::CLOUD_ZONE, "abc", zones));
  Write("coverage_domain.pb", Map(pml::COVERAGE_DOMAIN, "abc", covering));
  Write("prod_universe.pb", Map(pml::PROD_UNIVERSE, "abc", Text("p1")));
  std::unique_ptr<Caches> caches = NewCaches();
  // Parsed from the host name alone: "abc12" gives "ab", with no locality file involved.
  EXPECT_EQ(*getStringFromCache(*caches->ClusterName), "ab");
  EXPECT_EQ(*getStringFromCache(*caches->MetroName), "ams");
  EXPECT_EQ(*getStringFromCache(*caches->CloudZoneName), "zone-a");
  // Read through Get because getStringFromCache accepts text only, as the next check shows.
  EXPECT_EQ(std::get<ztmcache::StringSlice>(caches->CoveringClusters->Get().value),
            (ztmcache::StringSlice{"xx", "yy"}));
  EXPECT_EQ(getStringFromCache(*caches->CoveringClusters).error().Message(),
            "Expected ztmcache.String, got ztmcache.StringSlice");
  // No continent.pb was written, so the kind is valid for this host but its file cannot be opened.
  EXPECT_EQ(getStringFromCache(*caches->ContinentName).error().Message(),
            "open " + data_ + "/continent.pb: no such file or directory");
  const produniverse::Table table = Table({{"p1", "partner"}});
  // The PROD_UNIVERSE entry gives "p1", which the table then resolves to "partner".
  EXPECT_EQ(Describe(myProdUniverse(*caches, table, envsnap::Take(nullptr))), "p1/partner");
  const produniverse::Table missing = produniverse::ReadTable(data_ + "/absent.pb");
  // With the identifier known, the table's error does come through, unlike for a workstation.
  EXPECT_EQ(Describe(myProdUniverse(*caches, missing, envsnap::Take(nullptr))),
            "none error: cannot open data source: open " + data_ + "/absent.pb: no such file or directory");

  // Cloud zones for staging only, in another data directory.
  data_ += "-staging";
  fs::create_directories(data_);
  Write("cloud_zone.pb", Map(pml::CLOUD_ZONE, "abc", staging_only));
  ASSERT_TRUE(flag::Set("machine_locality_data_dir", data_).ok());
  // The host is the same, but the raised count is needed: without it the cache could still answer
  // "zone-a" from the first directory.
  machine->MoveTo("abc12");
  const core::Error err = getStringFromCache(*caches->CloudZoneName).error();
  EXPECT_EQ(err.Message(), "generic::not_found: no production cloud zone found for \"abc12\"");
  EXPECT_EQ(status::ApproximateCanonicalCode(err), status::kNotFound);
}

TEST_F(SelfTest, ClusterNameOfOtherHosts) {
  std::unique_ptr<Caches> caches = NewCaches();
  struct Case {
    const char* host;
    std::string want;
    status::Code code;
  };
  // The first name parses and is refused for its domain; the second fails in the parser at offset
  // 2, its hyphen.
  const Case cases[] = {
      {"abc12.corp.velmor.com", "generic::invalid_argument: hostname \"abc12.corp.velmor.com\" is in corp",
       status::kInvalidArgument},
      {"my-workstation",
       "generic::invalid_argument: not a valid prod hostname (see the fleet host-name rules): \"my-workstation\": "
       "parse error at offset 2",
       status::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    machine->MoveTo(c.host);
    const core::Error err = getStringFromCache(*caches->ClusterName).error();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(status::ApproximateCanonicalCode(err), c.code);
  }
  // No host name at all.
  core::ScopedEnv uts("PELLAR_UTS_NS_ENABLED", "true");
  // The outer failed-precondition text is added by host() around the host-name source's own
  // not-found error.
  machine->MoveTo("");
  const core::Error err = getStringFromCache(*caches->ClusterName).error();
  EXPECT_EQ(err.Message(),
            "generic::failed_precondition: could not get hostname: generic::not_found: unable to get SystemHostname");
  // The workstation's universe stays none without an error.
  EXPECT_EQ(Describe(myProdUniverse(*caches, produniverse::ReadTable(data_ + "/absent.pb"), envsnap::Take(nullptr))),
            "none");
}

}  // namespace
}  // namespace self
