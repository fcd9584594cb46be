// Host names from the identity file and the operating system, their caches,
// the migration-aware host name, name cleaning and host kinds.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/log_init.h"
#include "core/clock.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "production/machine_locality/hostname/classifyhostname.h"
#include "production/machine_locality/hostname/hostname.h"
#include "production/machine_locality/hostname/hostnameinit.h"
#include "production/machine_locality/logging/early_log.h"
#include "production/testing/log_capture.h"
#include "production/ztmcache/ztmcache.h"
#include "util/status/classify.h"

namespace hostname {
namespace {

using production::machine_locality::Host;

// Checks host-name lookup against a temporary directory instead of the machine's own files. The
// fixture replaces the identity path, the system host-name call and the migration directory, so a
// test steers the result by writing identity.pb, changing os_name_ or writing a migration count.
// Learned names live in process-wide caches, so tests call ResetCache where a changed source must
// be seen. The cleaning and classification tests need no fixture and run tables of inputs with
// expected results.
production::testing::LogCapture& Sink() { return production::testing::LogCapture::Get(); }

// The binary machine identity record: `fqdn` when given, beside an owner and
// a further name that the host-name code does not read.
std::string Identity(const std::optional<std::string>& fqdn) {
  security_prodid::VelmorMachineIdentityProto identity;
  if (fqdn) identity.set_fqdn(*fqdn);
  identity.add_alternative_fqdns("other.example");
  identity.mutable_owner()->set_scope(security::credentials::PrincipalProto::WENDRIL_USER);
  // user_name is a required field: without it the reader would reject the whole record, as the
  // "owner without user_name" case below shows.
  identity.mutable_owner()->mutable_wendril_user()->set_user_name("u");
  return identity.SerializeAsString();
}

class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(core::Now());  // the clock slot outlives the exit hooks
    // The caches and the log sink outlive a single test, so what an earlier one left there is
    // dropped before this one starts.
    hostnameinit::ResetCache();
    Sink().Take();
  }
  void TearDown() override {
    // Names learned from this test's directory must not answer lookups made after the overrides
    // are gone.
    hostnameinit::ResetCache();
  }
  void WriteIdentity(const std::string& bytes) {
    std::ofstream(dir_ + "/identity.pb", std::ios::binary | std::ios::trunc) << bytes;
  }

  // The order of the members matters: dir_ is built from temp_, and the overrides below read dir_
  // and os_name_ through this whenever they are called. Being declared later, the overrides are
  // destroyed first.
  core::TempDir temp_{"hostname_test"};
  std::string dir_ = temp_.path();
  std::string os_name_ = "cs-6000-default";
  core::Replaceable<std::string()>::Scoped identity_{hostnameinit::IdentityPath(),
                                                     [this] { return dir_ + "/identity.pb"; }};
  core::Replaceable<core::Result<std::string>()>::Scoped os_{
      hostnameinit::OSHostname(), [this]() -> core::Result<std::string> {
        // An empty os_name_ stands for a system call that fails.
        if (os_name_.empty()) return core::New("no host name");
        return os_name_;
      }};
  core::Replaceable<std::string()>::Scoped migration_{migrationinfo::DefaultDirectory(),
                                                      [this] { return dir_ + "/migration"; }};
  core::ScopedEnv uts_{"PELLAR_UTS_NS_ENABLED", nullptr};
  core::ScopedEnv handle_{"PELLAR_TASK_HANDLE", nullptr};
};

// Each case goes through both lookups: the cache's compute and hostnameinit::Hostname. They part
// on a record without fqdn, where compute returns the empty name and Hostname goes on to the
// system name.
TEST_F(HostnameTest, SourcesOfTheHostName) {
  struct Case {
    const char* name;
    std::optional<std::string> identity;  // file content; none: no file
    const char* uts;
    std::string want;  // the computed name, or the error text
    bool fails;
    std::string init_hostname;  // hostnameinit::Hostname
  };
  // In the "own name space" case neither source gives a name: compute fails with NOT_FOUND, while
  // Hostname has no error to return and gives an empty string. Only the exact text "true" has this
  // effect, so "TRUE" and "1" still reach the system name.
  const Case cases[] = {
      {"identity with fqdn", Identity("abc12.prod.velmor.com"), nullptr, "abc12.prod.velmor.com", false,
       "abc12.prod.velmor.com"},
      {"identity without fqdn", Identity(std::nullopt), nullptr, "", false, "cs-6000-default"},
      {"no identity", std::nullopt, nullptr, "cs-6000-default", false, "cs-6000-default"},
      {"damaged identity", std::string("\x0a\x09short"), nullptr, "cs-6000-default", false, "cs-6000-default"},
      {"own name space", std::nullopt, "true", "generic::not_found: unable to get SystemHostname", true, ""},
      {"TRUE does not count", std::nullopt, "TRUE", "cs-6000-default", false, "cs-6000-default"},
      {"1 does not count", std::nullopt, "1", "cs-6000-default", false, "cs-6000-default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without an identity expect the reader to find no file, so the previous case's file has
    // to go.
    std::filesystem::remove(dir_ + "/identity.pb");
    if (c.identity) WriteIdentity(*c.identity);
    core::ScopedEnv uts("PELLAR_UTS_NS_ENABLED", c.uts);
    // Otherwise a name learned in the previous case would answer from the cache and the new source
    // would not be read.
    hostnameinit::ResetCache();
    // A new cache for each case, since one kept across the loop would go on answering with the
    // first case's name.
    const ztmcache::Result r = NewCache()->Get();
    if (c.fails) {
      EXPECT_EQ(r.error.Message(), c.want);
      EXPECT_EQ(status::ApproximateCanonicalCode(r.error), status::kNotFound);
    } else {
      EXPECT_TRUE(r.error.ok()) << r.error.Message();
      EXPECT_EQ(std::get<ztmcache::String>(r.value), c.want);
    }
    EXPECT_EQ(hostnameinit::Hostname(), c.init_hostname);
  }
  // The identity reader's own errors.
  std::filesystem::remove(dir_ + "/identity.pb");
  // The last case had no identity file, so the identity slot is empty and this call really tries
  // to open the file.
  EXPECT_EQ(hostnameinit::DRELKHostname().error().Message(),
            "open " + dir_ + "/identity.pb: no such file or directory");
  // No reset is needed here: the failed open left an empty slot, which reads as not known.
  WriteIdentity("\xff");
  EXPECT_EQ(hostnameinit::DRELKHostname().error().Message(), "proto: cannot parse invalid wire-format data");
}

// Whole identity records: the owner's required fields are checked, the name
// is taken as it stands, and nothing is written by the reader or, in the
// library's own format, by the protobuf library.
TEST_F(HostnameTest, IdentityRecordIsParsedWhole) {
  using namespace std::string_literals;
  logging::InitLog();  // the protobuf library's messages go through the process log, as at start-up
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;   // the identity source's name
    std::string error;  // the identity source's error text; empty: none
    std::string hostname;  // hostnameinit::Hostname
    bool silent;        // nothing on standard error or in the process log
  };
  // The s suffix keeps the full length of each record; a plain literal would lose the zero byte
  // that ends the "owner without user_name" record. The empty file decodes to a record with
  // nothing set, so the identity source succeeds with an empty name and only Hostname falls back
  // to the system name.
  const Case cases[] = {
      {"fqdn and owner", "\x0a\x01h\x12\x07\x08\x05\x32\x03\x0a\x01u"s, "h", "", "h", true},
      {"owner without user_name", "\x0a\x01h\x12\x04\x08\x05\x32\x00"s, "",
       "proto: required field owner.wendril_user.user_name not set", "cs-6000-default", true},
      {"fqdn not UTF-8", "\x0a\x02\xff\xfe\x12\x07\x08\x05\x32\x03\x0a\x01u"s, "\xff\xfe", "", "\xff\xfe",
       false},
      {"empty file", "", "", "", "cs-6000-default", true},
      {"truncated", "\x0a\x01h\x12\x07\x08\x05\x32\x03\x0a\x01"s, "",
       "proto: cannot parse invalid wire-format data", "cs-6000-default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIdentity(c.bytes);
    hostnameinit::ResetCache();
    // Drops what earlier cases logged, so that the records taken below belong to this case.
    Sink().Take();
    ::testing::internal::CaptureStderr();
    // Both lookups run inside the capture. Hostname asks the identity source again, which answers
    // from the cache after a non-empty name and reads the file a second time otherwise.
    const core::Result<std::string> got = hostnameinit::DRELKHostname();
    const std::string hostname = hostnameinit::Hostname();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(hostname, c.hostname);
    // Holds for the cases that are not silent too: a message in the library's own format would
    // mean it bypassed the process log.
    EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
    const std::vector<std::string> records = Sink().TakeMessages();
    if (c.silent) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(records.empty()) << records.front();
    }
  }
}

TEST_F(HostnameTest, ResetCacheMakesBothNamesLearnedAgain) {
  WriteIdentity(Identity("first.example"));
  EXPECT_EQ(*hostnameinit::DRELKHostname(), "first.example");
  EXPECT_EQ(hostnameinit::SystemHostname(), "cs-6000-default");
  // Both sources change, but the slots hold non-empty names, so the next two lookups still give
  // the old ones.
  WriteIdentity(Identity("second.example"));
  os_name_ = "other";
  EXPECT_EQ(*hostnameinit::DRELKHostname(), "first.example");
  EXPECT_EQ(hostnameinit::SystemHostname(), "cs-6000-default");
  hostnameinit::ResetCache();
  EXPECT_EQ(*hostnameinit::DRELKHostname(), "second.example");
  EXPECT_EQ(hostnameinit::SystemHostname(), "other");
  // A failed lookup caches nothing.
  hostnameinit::ResetCache();
  os_name_ = "";
  EXPECT_EQ(hostnameinit::SystemHostname(), "");
  // There is no ResetCache after the failure: the new name is seen because SystemHostname returns
  // on an error before it stores anything.
  os_name_ = "back";
  EXPECT_EQ(hostnameinit::SystemHostname(), "back");
}

// Two caches lie one above the other here: the migration-aware one and the slots in hostnameinit.
// The test changes the system name and empties the lower slots, and the upper cache still answers
// with the old name until the count goes from 2 to 3.
TEST_F(HostnameTest, ComputedAgainAfterAMigration) {
  std::filesystem::create_directory(dir_ + "/migration");
  // The count file has to exist before NewCache runs; without it the cache would get the constant
  // checker and miss the later change.
  const int fd = ::open((dir_ + "/migration/count").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Overwrites the four bytes at offset 0 in place. ASSERT_EQ leaves only the lambda, so a failed
  // write marks the test as failed without ending it.
  auto write = [fd](uint32_t n) { ASSERT_EQ(::pwrite(fd, &n, sizeof n, 0), 4); };
  write(2);
  std::unique_ptr<ztmcache::Cache> cache = NewCache();
  EXPECT_EQ(std::get<ztmcache::String>(cache->Get().value), "cs-6000-default");
  os_name_ = "moved";
  // Without this reset the recomputation at count 3 would find cs-6000-default still in the lower
  // slot and return it instead of "moved".
  hostnameinit::ResetCache();
  EXPECT_EQ(std::get<ztmcache::String>(cache->Get().value), "cs-6000-default");
  write(3);
  EXPECT_EQ(std::get<ztmcache::String>(cache->Get().value), "moved");
  ::close(fd);
}

// The migration directory is not created here, so making the checker fails in both NewCache calls;
// the task handle alone decides whether that is logged.
TEST_F(HostnameTest, CheckerFailureIsReportedOnlyInsideAClusterTask) {
  auto before_init = machine_locality::logging::InitializedOp().ScopedReplace([] { return false; });
  // Flushes and discards what was buffered earlier, so that the records looked at below come from
  // this test's own calls.
  machine_locality::logging::flushLogBuffer();
  Sink().Take();
  // The cache is dropped unused: the message comes from making the checker, not from looking up a
  // name.
  NewCache();
  machine_locality::logging::flushLogBuffer();
  EXPECT_TRUE(Sink().Take().empty());

  core::ScopedEnv handle("PELLAR_TASK_HANDLE", "3.myjob.alice.12345");
  NewCache();
  machine_locality::logging::flushLogBuffer();
  const std::vector<std::string> records = Sink().TakeMessages();
  // An ASSERT, because the checks below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("(pre velmor init logging) Error E")) << records[0];
  EXPECT_TRUE(records[0].ends_with("] Failed creating ZTM checker: open " + dir_ +
                                   "/migration/count: no such file or directory"))
      << records[0];
}

TEST_F(HostnameTest, ProcessHostNameIsCachedFromStartUp) {
  InitHostname();
  core::Result<std::string> first = Hostname();
  ASSERT_TRUE(first.ok());
  // The system name changes and the lower slots are emptied, so an unchanged answer can only come
  // from the process cache. It is compared with the first answer rather than a fixed name, as an
  // earlier caller may have filled the cache.
  os_name_ = "changed";
  hostnameinit::ResetCache();
  EXPECT_EQ(*Hostname(), *first);  // no migration checker here: kept for the process
}

TEST(NameCleaningTest, StripDomainAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc12.prod.velmor.com:80", "abc12"}, {"host name", "host"},   {"", ""},
      {"plain", "plain"},                    {"a:1", "a"},            {"host\u3000rest", "host"},
      {"tab\there", "tab"},                  {"x\u00a0y", "x"},       {"caf\u00e9.x", "caf\u00e9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostnameinit::StripDomainAndPort(in), want) << in;
}

TEST(NameCleaningTest, StripIPVersionSuffix) {
  // "foo-v4:80" has no dot, so its label runs to the end, the last three characters are ":80" and
  // nothing is cut. "foo-v6:80.x" has one, so the label ends at the colon at offset 6 and the
  // "-v6" at offset 3 goes. "-V4.x" just reaches the three characters needed; "v4.x" has two and
  // stays.
  const std::pair<std::string, std::string> cases[] = {
      {"abcd12-v6.prod.velmor.com", "abcd12.prod.velmor.com"},
      {"Foo-V4.bar", "foo.bar"},
      {"foo-v4:80", "foo-v4:80"},
      {"ab", "ab"},
      {"foo-v6:80.x", "foo:80.x"},
      {"ABC12-V6", "abc12"},
      {"laptop.example.com", "laptop.example.com"},
      {"-V4.x", ".x"},
      {"v4.x", "v4.x"},
      {"ab-v5.x", "ab-v5.x"},
      {"Host-V6:80.x", "host:80.x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostnameinit::StripIPVersionSuffix(in), want) << in;
}

TEST(ClassifyTest, DomainNames) {
  // One trailing dot gives an empty last label, which is skipped once; after two dots the next
  // label is empty as well and the kind is UNKNOWN. Below "l" only the lab label counts, so
  // velmoredge.l.velmor.com is UNKNOWN. Below "shard" one label is passed over and the next goes
  // straight to ProdClass, which has no "corp", so corp.any.shard.velmor is UNKNOWN too.
  const std::pair<std::string, Host::Kind> cases[] = {
      {"corp.velmor.com", Host::CORP},
      {"corp.velmor.com.", Host::CORP},
      {"corp.velmor.com..", Host::UNKNOWN},
      {"CORP.VELMOR.COM", Host::CORP},
      {"prod.velmor.com", Host::PROD},
      {"Prod.Velmor.Com.", Host::PROD},
      {"velmorlab.prod.velmor.com", Host::LAB},
      {"VELMORLAB.prod.velmor.com", Host::LAB},
      {"velmoredge.prod.velmor.com", Host::EDGE},
      {"other.prod.velmor.com", Host::PROD},
      {"x.pellartask.velmor.com", Host::PELLAR_TASK},
      {"pellartask.velmor.com", Host::PELLAR_TASK},
      {"l.velmor.com", Host::UNKNOWN},
      {"velmorlab.l.velmor.com", Host::LAB},
      {"other.l.velmor.com", Host::UNKNOWN},
      {"net.velmor.com", Host::NET},
      {"prodz.velmor.com", Host::PRODZ},
      {"other.velmor.com", Host::UNKNOWN},
      {"velmorstaff.com", Host::CORP},
      {"example.com", Host::UNKNOWN},
      {"net.in.velmor", Host::CORP},
      {"in.velmor", Host::UNKNOWN},
      {"corp.in.velmor", Host::UNKNOWN},
      {"prod.any.shard.velmor", Host::PROD},
      {"velmorlab.prod.any.shard.velmor", Host::LAB},
      {"other.velmor", Host::UNKNOWN},
      {"prod.velmor", Host::UNKNOWN},
      {"net.in.velmor.", Host::CORP},
      {"shard.velmor", Host::UNKNOWN},
      {"any.shard.velmor", Host::UNKNOWN},
      {"velmoredge.prod.any.shard.velmor", Host::EDGE},
      {"velmorlab.l.any.shard.velmor", Host::LAB},
      {"net.any.shard.velmor", Host::NET},
      {"prodz.any.shard.velmor", Host::PRODZ},
      {"x.pellartask.any.shard.velmor", Host::PELLAR_TASK},
      {"corp.any.shard.velmor", Host::UNKNOWN},
      {"velmoredge.l.velmor.com", Host::UNKNOWN},
      {"velmor.com", Host::UNKNOWN},
      {"host.velmorstaff.com", Host::CORP},
      {"prod.velmor.org", Host::UNKNOWN},
      {"", Host::UNKNOWN},
      {"com", Host::UNKNOWN},
      // Labels spelled with characters whose simple case fold is an ASCII letter:
      // U+017F LATIN SMALL LETTER LONG S for "s", U+212A KELVIN SIGN for "k".
      {"prod.any.\u017fhard.velmor", Host::PROD},
      {"PROD.ANY.\u017fHARD.VELMOR", Host::PROD},
      {"velmor\u017ftaff.com", Host::CORP},
      {"x.pellarta\u017fk.velmor.com", Host::PELLAR_TASK},
      {"x.pellartas\u212a.velmor.com", Host::PELLAR_TASK},
      // A look-alike that does not fold to a letter of the label.
      {"corp.velmor.co\u1e3f", Host::UNKNOWN},
  };
  for (const auto& [domain, kind] : cases) {
    EXPECT_EQ(classifyhostname::ClassifyDomainName(domain), kind) << domain;
  }
}

TEST(ClassifyTest, HostNames) {
  // "desktop2" and "host12:8080" contain no dot, so their PROD can only come from the domain that
  // the production-name parser supplies. When that parser gives none, the text after the first dot
  // is classified with its port cut off, since a last label "com:22" would not match "com".
  const std::pair<std::string, Host::Kind> cases[] = {
      {"my-workstation", Host::UNKNOWN},          {"cs-6000-default", Host::UNKNOWN},
      {"desktop2", Host::PROD},                   {"host12:8080", Host::PROD},
      {"Host:8080", Host::UNKNOWN},               {"laptop.example.com", Host::UNKNOWN},
      {"laptop.corp.velmor.com", Host::CORP},     {"abc12.prod.velmor.com", Host::PROD},
      {"abc12-v6.l.velmor.com:80", Host::UNKNOWN}, {"ws.corp.velmor.com:22", Host::CORP},
      {"abc12.velmoredge.prod.velmor.com", Host::EDGE},
      {"abc12.velmorstaff.com:80", Host::CORP},   {"ws-1.x.pellartask.velmor.com:9", Host::PELLAR_TASK},
      {"laptop.net.velmor.com", Host::NET},       {"Laptop.PRODZ.velmor.com", Host::PRODZ},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classifyhostname::ClassifyHostname(name), kind) << name;
}

}  // namespace
}  // namespace hostname
