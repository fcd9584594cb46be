// Host classification of the defaults, with the host-name source and the test
// configuration replaced.
#include "privacy/context/defaults/host_kind.h"

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "base/log/verbosity.h"
#include "core/scoped_env.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultTestConfig;
using production::machine_locality::Host;

// Publishes `text` as the test configuration for one scope.
class ScopedTestConfig {
 public:
  // Without `kind` the field stays unset, which is a case of its own: test mode then answers
  // UNKNOWN. The checks are EXPECT because ASSERT returns from the function and cannot be used in
  // a constructor.
  explicit ScopedTestConfig(bool testMode, std::optional<Host::Kind> kind = std::nullopt) {
    EXPECT_TRUE(testDefaultCfg
                    .update([&](PrivacyContextDefaultTestConfig& test) {
                      test.set_test_mode(testMode);
                      if (kind) test.set_host_kind(*kind);
                      return status::Status();
                    })
                    .ok());
  }
  // Clears the whole test configuration and does not bring back an earlier one, so these scopes
  // must not be nested.
  ~ScopedTestConfig() {
    EXPECT_TRUE(testDefaultCfg
                    .update([](PrivacyContextDefaultTestConfig& test) {
                      test.Clear();
                      return status::Status();
                    })
                    .ok());
  }
};

class HostKindTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitPrivacyContextDefaults(); }
  // Undoes the verbosity of 1 set below, even when a failed ASSERT ends that test early.
  void TearDown() override { ASSERT_FALSE(logging::SetVerbosity("0")); }
};

TEST_F(HostKindTest, TestConfigurationFirstThenTheHostName) {
  // Stays in place for the blocks below, so each of them sets a test configuration against a host
  // name that says CORP.
  auto host = hostnameSource().ScopedReplace([] { return core::Result<std::string>("desk1.corp.velmor.com"); });
  EXPECT_EQ(getHostKind(), Host::CORP);
  {
    ScopedTestConfig test(true, Host::PROD);
    EXPECT_EQ(getHostKind(), Host::PROD) << "test mode wins over the host name";
  }
  {
    ScopedTestConfig test(true);
    EXPECT_EQ(getHostKind(), Host::UNKNOWN) << "test mode without a kind";
  }
  {
    // The imposed PROD differs from what the name gives, so the CORP answer can only come from the
    // name.
    ScopedTestConfig test(false, Host::PROD);
    EXPECT_EQ(getHostKind(), Host::CORP) << "a kind outside test mode counts for nothing";
  }
  // Replaces the source a second time while `host` is still alive; locals are destroyed in reverse
  // order, so this one is undone first.
  auto prod = hostnameSource().ScopedReplace([] { return core::Result<std::string>("abc12.prod.velmor.com"); });
  EXPECT_EQ(getHostKind(), Host::PROD);
  {
    ScopedTestConfig test(true, Host::CORP);
    EXPECT_EQ(getHostKind(), Host::CORP);
  }
}

TEST_F(HostKindTest, AHostNameErrorGivesUnknownAndAVerboseRecord) {
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  // The result holds an error and no name, which takes the failure branch of getHostKind.
  auto host = hostnameSource().ScopedReplace([] { return core::Result<std::string>(core::New("no name here")); });
  (void)infos.Take();
  // Asked twice, at verbosity 0 and then 1: the answer stays UNKNOWN and only the record differs.
  EXPECT_EQ(getHostKind(), Host::UNKNOWN);
  EXPECT_TRUE(infos.Take().empty()) << "verbosity 1 only";
  ASSERT_FALSE(logging::SetVerbosity("1"));
  EXPECT_EQ(getHostKind(), Host::UNKNOWN);
  EXPECT_EQ(infos.Take(), std::vector<std::string>{"Could not get hostname. Error: no name here"});
}

TEST_F(HostKindTest, CorpToolOnlyOnACorporateHostOutsideTests) {
  struct Row {
    const char* host;
    const char* testTmpdir;  // null: unset
    bool want;
  };
  // The first three rows keep the corporate host and vary only the variable; the last two leave it
  // unset and vary the host.
  const Row rows[] = {
      {"desk1.corp.velmor.com", nullptr, true},
      {"desk1.corp.velmor.com", "", true},
      {"desk1.corp.velmor.com", "/tmp/t", false},
      {"abc12.prod.velmor.com", nullptr, false},
      {"laptop.example.com", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " TEST_TMPDIR=" + (row.testTmpdir ? row.testTmpdir : "(unset)"));
    const std::string name = row.host;
    auto host = hostnameSource().ScopedReplace([name] { return core::Result<std::string>(name); });
    // A null unsets the variable and "" sets it empty; isCorpTool must treat both as outside a
    // test. The variable has to be controlled here, since a test runner may set it.
    core::ScopedEnv env("TEST_TMPDIR", row.testTmpdir);
    EXPECT_EQ(isCorpTool(), row.want);
  }
}

}  // namespace
}  // namespace privacycontextdefaults
