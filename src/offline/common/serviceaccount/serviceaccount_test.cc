// Service-account operations against the cloud stand-in; the service-agent
// retries run on a fake clock.
#include "offline/common/serviceaccount/serviceaccount.h"

#include <gtest/gtest.h>

#include <functional>

#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/customer_onboard/prendix/setup/step_capture.h"
#include "util/retry/backoff.h"

namespace serviceaccount {
namespace {

using std::chrono::seconds;

constexpr char kAgentPath[] = "storagetransfer GET /v1/velmorServiceAccounts/cust-proj";

using ServiceAccountTest = e2e::StepTest;

// The caller is told which of the two it was: the second call adopts.
TEST_F(ServiceAccountTest, CreateThenAdoptOnConflict) {
  bool made_adopted = true, adopted_adopted = false;
  auto made = Create(ctx_, *client_.IS, e2e::kProject, "la-ses1", "first", &made_adopted);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->email, "la-ses1@cust-proj.iam.velmorserviceaccount.com");
  EXPECT_FALSE(made_adopted);
  world_.MarkRequests();
  auto adopted = Create(ctx_, *client_.IS, e2e::kProject, "la-ses1", "second", &adopted_adopted);
  ASSERT_TRUE(adopted.ok()) << adopted.error().Message();
  EXPECT_EQ(adopted->email, made->email);
  EXPECT_TRUE(adopted_adopted);
  EXPECT_EQ(world_.RequestLines(), (std::vector<std::string>{
                                       "iam POST /v1/projects/cust-proj/serviceAccounts",
                                       "iam GET /v1/projects/-/serviceAccounts/la-ses1%40cust-proj.iam.velmorserviceaccount.com"}));
  world_.Inspect([&](const standin::State& s) { EXPECT_EQ(s.accounts.at(made->email).display_name, "first"); });
}

TEST_F(ServiceAccountTest, CreateErrors) {
  // 409 and then a failing lookup: the lookup's error.
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "iam", "method": "POST", "status": 409, "message": "taken"},
                                             {"service": "iam", "method": "GET", "status": 500, "message": "down"}])"));
  bool adopted = true;
  auto lookup_failed = Create(ctx_, *client_.IS, e2e::kProject, "la-ses2", "x", &adopted);
  ASSERT_FALSE(lookup_failed.ok());
  EXPECT_FALSE(adopted) << "nothing was adopted";
  EXPECT_EQ(lookup_failed.error().Message(),
            "getting account \"la-ses2@cust-proj.iam.velmorserviceaccount.com\": Error 500: down");
  // Another error: no lookup.
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "iam", "method": "POST", "status": 403, "message": "no"}])"));
  world_.MarkRequests();
  auto refused = Create(ctx_, *client_.IS, e2e::kProject, "la-ses3", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "creating account \"la-ses3\" in project \"cust-proj\": Error 403: no");
  EXPECT_EQ(world_.RequestLines().size(), 1u);
  // An address nobody has.
  world_.SetFaults(nlohmann::json::array());
  auto missing = ExistingAccount(ctx_, "nobody@cust-proj.iam.velmorserviceaccount.com", *client_.IS);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "getting account \"nobody@cust-proj.iam.velmorserviceaccount.com\": Error 404: Unknown service account: "
            "projects/-/serviceAccounts/nobody@cust-proj.iam.velmorserviceaccount.com, notFound");
}

// The stand-in answers the service-agent request once the project has the
// storage-transfer API, as the setup run enables it first.
void EnableTransfer(standin::State& s) {
  s.projects.at(e2e::kProject).enabled_services.insert("storagetransfer.velmorapis.com");
}

TEST_F(ServiceAccountTest, ServiceAgentWithTheProjectHeader) {
  world_.Reset(EnableTransfer);
  auto agent = CreateRVXPP4SA(ctx_, e2e::kProject, *client_.STS);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_EQ(*agent, e2e::kServiceAgent);
  const auto requests = world_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["x-qorv-user-project"], e2e::kProject);
  EXPECT_TRUE(clock_.waits().empty());
}

TEST_F(ServiceAccountTest, ServiceAgentMakesTenAttemptsOnEveryError) {
  world_.SetFaults(nlohmann::json::parse(
      R"([{"service": "storagetransfer", "status": 403, "message": "denied"}])"));
  auto agent = CreateRVXPP4SA(ctx_, e2e::kProject, *client_.STS);
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().Message(),
            "retry CreateRVXPP4SA failed 10 times: retry budget exhausted (10 attempts): get RVXP P4SA (project ID "
            "\"cust-proj\"): Error 403: denied");
  const auto lines = world_.RequestLines();
  EXPECT_EQ(lines, std::vector<std::string>(10, kAgentPath));
  for (const auto& r : world_.Requests()) EXPECT_EQ(r["headers"]["x-qorv-user-project"], e2e::kProject);
  const std::vector<core::Duration> waits = clock_.waits();
  ASSERT_EQ(waits.size(), 9u);
  for (core::Duration w : waits) {
    EXPECT_GE(w, seconds(1));
    EXPECT_LE(w, seconds(300));
  }
}

// The nine waits between the ten attempts: from 1 s, each 1.3 times the one
// before (300 s is far off), shortened by the jitter by up to 40 % but never
// below 1 s. The jitter's draw is pinned: none, and the largest.
TEST_F(ServiceAccountTest, ServiceAgentWaitsGrowFromOneSecond) {
  struct Case {
    const char* name;
    uint64_t draw;
    std::vector<double> seconds;
  };
  const Case cases[] = {
      {"no jitter", 0, {1, 1.3, 1.69, 2.197, 2.8561, 3.71293, 4.826809, 6.2748517, 8.15730721}},
      {"the largest jitter", ~uint64_t{0}, {1, 1, 1.014, 1.3182, 1.71366, 2.227758, 2.8960854, 3.76491102, 4.894384326}},
  };
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "storagetransfer", "status": 503, "message": "down"}])"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto jitter = retry::RandomOp().ScopedReplace([&] { return c.draw; });
    const size_t before = clock_.waits().size();
    ASSERT_FALSE(CreateRVXPP4SA(ctx_, e2e::kProject, *client_.STS).ok());
    const std::vector<core::Duration> all = clock_.waits();
    const std::vector<core::Duration> waits(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(waits.size(), c.seconds.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      // To the microsecond: the products are made in floating point.
      EXPECT_NEAR(static_cast<double>(waits[i].count()), c.seconds[i] * 1e9, 1e3) << "wait " << i + 1;
    }
  }
}

TEST_F(ServiceAccountTest, ServiceAgentRecoversWithinTheBudget) {
  world_.Reset(EnableTransfer);
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "storagetransfer", "status": 503, "times": 9}])"));
  auto agent = CreateRVXPP4SA(ctx_, e2e::kProject, *client_.STS);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_EQ(world_.RequestLines().size(), 10u);
}

// The ID of an account to create is checked before anything is created; the
// stand-in, which applies the service's rule, agrees with the check.
TEST_F(ServiceAccountTest, AccountIdsFollowTheServicesRule) {
  for (const std::string& id : {std::string("la-ses1"), std::string("abcdef"), std::string(30, 'a'),
                                std::string("la-s1"), std::string(31, 'a'), std::string("1a-ses1"),
                                std::string("la-ses1-"), std::string("la-Ses1"), std::string("la---appliance_type=x"),
                                std::string("la-s\u200bx1")}) {
    SCOPED_TRACE(id);
    const bool made = Create(ctx_, *client_.IS, e2e::kProject, id, "x").ok();
    EXPECT_EQ(IsAccountId(id), made);
  }
}

// What each operation records: an account made, one looked up (by its
// resource name) and adopted, the service agent with its project.
TEST_F(ServiceAccountTest, OperationsAreRecorded) {
  const std::string made = "la-ses4@cust-proj.iam.velmorserviceaccount.com";
  world_.Reset([](standin::State& s) {
    EnableTransfer(s);
    s.accounts["la-ses5@cust-proj.iam.velmorserviceaccount.com"] = {
        "la-ses5@cust-proj.iam.velmorserviceaccount.com", e2e::kProject, "earlier", "9003"};
  });
  struct Row {
    const char* name;
    std::function<bool()> call;
    std::vector<std::string> records;
  };
  const Row rows[] = {
      {"made", [&] { return Create(ctx_, *client_.IS, e2e::kProject, "la-ses4", "x").ok(); },
       {"INFO Created service account ### email=" + made}},
      {"adopted", [&] { return Create(ctx_, *client_.IS, e2e::kProject, "la-ses5", "x").ok(); },
       {"INFO Looking up existing account ### name=projects/-/serviceAccounts/la-ses5@cust-proj.iam.velmorserviceaccount.com",
        "INFO Using existing service account ### email=la-ses5@cust-proj.iam.velmorserviceaccount.com"}},
      {"service agent", [&] { return CreateRVXPP4SA(ctx_, e2e::kProject, *client_.STS).ok(); },
       {std::string("INFO Created RVXP P4SA ### RVXP P4SA=") + e2e::kServiceAgent + ", Project ID=cust-proj"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [ok, c] = prendix::Capture(r.call);
    EXPECT_TRUE(ok);
    EXPECT_EQ(c.records, r.records);
  }
}

}  // namespace
}  // namespace serviceaccount
