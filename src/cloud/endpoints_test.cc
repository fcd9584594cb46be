/*
 * Checks how endpoint and request-limit settings are built from variables, and the helpers that
 * use the result. Most cases pass a lookup function, so they depend neither on the real
 * environment nor on the values cached for the process. One test leaves the lookup out and sets
 * real variables through scoped objects before reading. The last test goes through the cached
 * process endpoints, so its variables must be settled before the first use in that process.
 */
#include "cloud/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "core/scoped_env.h"

namespace cloud {
namespace {

TEST(Endpoints, DefaultsAndOverrides) {
  // Covers the three states a variable can have: set, set but empty, and absent from the map.
  std::map<std::string, std::string> env = {
      {"PRENDIX_STORAGE_ENDPOINT", "http://127.0.0.1:9000/storage/v1//"},
      {"PRENDIX_KMS_ENDPOINT", "127.0.0.1:9001"},
      {"VELMOR_SERVICE_ACCOUNT_DOMAIN", "iam.test.example"},
      {"PRENDIX_IAM_ENDPOINT", ""},  // empty keeps the default
  };
  // The returned pointer refers to a string inside `env`, which outlives the call and is not
  // changed during it.
  Endpoints e = Endpoints::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  // Both trailing slashes of the override are gone, not just one.
  EXPECT_EQ(e.storage, "http://127.0.0.1:9000/storage/v1");
  EXPECT_EQ(e.kms, "127.0.0.1:9001");
  EXPECT_EQ(e.service_account_domain, "iam.test.example");
  EXPECT_EQ(e.iam, "https://iam.velmorapis.com/v1");
  EXPECT_EQ(e.service_usage, "https://serviceusage.velmorapis.com/v1");
  EXPECT_EQ(e.api_domain, "velmorapis.com");
  EXPECT_EQ(e.credentials_file, "");
}

TEST(RequestLimits, DefaultsAndOverrides) {
  using std::chrono::milliseconds;
  // Each row gives the three variables and the limits they must produce. The expected values are
  // spelled out, so a changed default in RequestLimits shows up here. In the third row "1m30s" is
  // 60 + 30 seconds, or 90000 ms, and the two empty strings act like unset variables. The last row
  // holds positive durations below one millisecond, which are refused because they would truncate
  // to zero.
  const struct {
    const char* deadline;  // null: unset
    const char* stall;
    const char* retry_wait;
    milliseconds want_deadline, want_stall, want_retry_wait;
  } cases[] = {
      {nullptr, nullptr, nullptr, milliseconds(60000), milliseconds(30000), milliseconds(0)},
      {"300ms", "2s", "1ms", milliseconds(300), milliseconds(2000), milliseconds(1)},
      {"1m30s", "", "", milliseconds(90000), milliseconds(30000), milliseconds(0)},
      // Text that is not a positive duration keeps the default.
      {"0s", "-1s", "-5ms", milliseconds(60000), milliseconds(30000), milliseconds(0)},
      {"soon", "5", "never", milliseconds(60000), milliseconds(30000), milliseconds(0)},
      {"500us", "1ns", "999us", milliseconds(60000), milliseconds(30000), milliseconds(0)},
  };
  for (const auto& c : cases) {
    // Compares through string_view because == on two const char* would compare addresses. A name
    // outside the three gets null, which reads as unset.
    const RequestLimits limits = RequestLimits::FromEnvironment([&](const char* name) -> const char* {
      return std::string_view(name) == "PRENDIX_REQUEST_DEADLINE"      ? c.deadline
             : std::string_view(name) == "PRENDIX_REQUEST_STALL_LIMIT" ? c.stall
             : std::string_view(name) == "PRENDIX_RETRY_WAIT_LIMIT"    ? c.retry_wait
                                                                       : nullptr;
    });
    // The input text is added to a failure so that the failing row can be told from the others.
    EXPECT_EQ(limits.deadline, c.want_deadline) << (c.deadline ? c.deadline : "unset");
    EXPECT_EQ(limits.stall, c.want_stall) << (c.stall ? c.stall : "unset");
    EXPECT_EQ(limits.retry_wait, c.want_retry_wait) << (c.retry_wait ? c.retry_wait : "unset");
  }
}

// A retry loop's waits are its own unless the limit is set and shorter.
TEST(RequestLimits, RetryWaitShortensOnlyLongerWaits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  RequestLimits limits;
  // With the default `retry_wait` of zero even a wait of five minutes passes unchanged.
  EXPECT_EQ(limits.RetryWait(seconds(300)), seconds(300));
  EXPECT_EQ(limits.RetryWait(core::Duration(1)), core::Duration(1));
  limits.retry_wait = milliseconds(2);
  // Three cases around a 2 ms limit: a longer wait is cut to it, an equal one stays, and a shorter
  // one is not stretched up to it.
  EXPECT_EQ(limits.RetryWait(seconds(5)), milliseconds(2));
  EXPECT_EQ(limits.RetryWait(milliseconds(2)), milliseconds(2));
  EXPECT_EQ(limits.RetryWait(core::Duration(1500)), core::Duration(1500));
}

// Takes the branch without a lookup. It calls FromEnvironment directly rather than the Default
// functions, whose cached values could predate the variables set here.
TEST(EnvironmentReaders, WithoutALookupReadTheProcessEnvironment) {
  const core::ScopedEnv storage("PRENDIX_STORAGE_ENDPOINT", "http://127.0.0.1:9000/storage/v1/");
  const core::ScopedEnv iam("PRENDIX_IAM_ENDPOINT", "");
  const core::ScopedEnv deadline("PRENDIX_REQUEST_DEADLINE", "250ms");
  // A null value stands for an unset variable, so the stall limit must come out as its default of
  // 30 seconds whatever the caller exports.
  const core::ScopedEnv stall("PRENDIX_REQUEST_STALL_LIMIT", nullptr);
  const core::ScopedEnv retry_wait("PRENDIX_RETRY_WAIT_LIMIT", "10ms");
  const Endpoints e = Endpoints::FromEnvironment();
  EXPECT_EQ(e.storage, "http://127.0.0.1:9000/storage/v1");
  EXPECT_EQ(e.iam, "https://iam.velmorapis.com/v1");
  const RequestLimits limits = RequestLimits::FromEnvironment();
  EXPECT_EQ(limits.deadline, std::chrono::milliseconds(250));
  EXPECT_EQ(limits.stall, std::chrono::milliseconds(30000));
  EXPECT_EQ(limits.retry_wait, std::chrono::milliseconds(10));
}

TEST(Endpoints, DefaultsWrittenOut) {
  const Endpoints e = Endpoints::FromEnvironment([](const char*) -> const char* { return nullptr; });
  // Has an entry for each field of Endpoints; a new field needs one too. The pairs hold references
  // into `e`, which therefore has to outlive the array.
  const std::pair<const std::string&, const char*> cases[] = {
      {e.service_usage, "https://serviceusage.velmorapis.com/v1"},
      {e.storage, "https://storage.velmorapis.com/storage/v1"},
      {e.iam, "https://iam.velmorapis.com/v1"},
      {e.resource_manager, "https://cloudresourcemanager.velmorapis.com/v1"},
      {e.storage_transfer, "https://storagetransfer.velmorapis.com/v1"},
      {e.kms, "cloudkms.velmorapis.com:443"},
      {e.token, "https://oauth2.velmorapis.com/token"},
      {e.metadata, "http://metadata.velmor.internal"},
      {e.api_domain, "velmorapis.com"},
      {e.service_account_domain, "iam.velmorserviceaccount.com"},
      {e.credentials_file, ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Base addresses lose their trailing "/" characters, a lone "/" excepted;
// the credentials file's path is taken as written.
TEST(Endpoints, TrailingSlashesAreRemovedFromAddressesOnly) {
  // "//" shows that trimming stops at the last character, and "" that empty input is accepted.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"https://h/v1/", "https://h/v1"}, {"https://h/v1///", "https://h/v1"}, {"https://h/v1", "https://h/v1"},
               {"/", "/"},                         {"//", "/"},                         {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingSlashes(c.in), c.out) << c.in;
  // All three overrides end in a slash, so the only difference in treatment comes from the field
  // each one fills.
  const Endpoints e = Endpoints::FromEnvironment([](const char* name) -> const char* {
    if (std::string_view(name) == "VELMOR_APPLICATION_CREDENTIALS") return "/keys/dir/";
    if (std::string_view(name) == "PRENDIX_TOKEN_ENDPOINT") return "http://127.0.0.1:9/token/";
    if (std::string_view(name) == "PRENDIX_METADATA_ENDPOINT") return "http://169.254.169.254/";
    return nullptr;
  });
  EXPECT_EQ(e.credentials_file, "/keys/dir/");
  EXPECT_EQ(e.token, "http://127.0.0.1:9/token");
  EXPECT_EQ(e.metadata, "http://169.254.169.254");
}

TEST(Endpoints, NamesFromTheProcessDomains) {
  // The process's endpoints are read once, on first use; ctest runs each test
  // in a process of its own, so this test reads them with the two domain
  // variables unset, whatever the calling environment exports.
  const core::ScopedEnv api("VELMOR_API_DOMAIN", nullptr);
  const core::ScopedEnv accounts("VELMOR_SERVICE_ACCOUNT_DOMAIN", nullptr);
  // The expected texts rest on the default domains, so a variable left set would change both.
  EXPECT_EQ(ApiName("pubsub"), "pubsub.velmorapis.com");
  EXPECT_EQ(ServiceAccountEmail("la-s1", "proj"), "la-s1@proj.iam.velmorserviceaccount.com");
}

}  // namespace
}  // namespace cloud
