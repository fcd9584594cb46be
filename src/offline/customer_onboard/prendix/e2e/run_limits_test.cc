// What bounds a run: every request ends (a deadline and a stall limit, here
// shortened through the environment), a credentials file is read only when it
// is a small regular file, and a run never dies of its own standard output.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

std::vector<std::string> LimitsNewBucket() {
  return {"--session_id=LIM1", "--appliance_type=offline", "--use_vmek", "--create_bucket_name=limits-bucket",
          std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}
std::vector<std::string> LimitsNewKey() {
  return {"--session_id=LIM2", "--appliance_type=offline", "--create_new_cmek",
          std::string("--existing_bucket_name=") + kExistingBucket, std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}
std::vector<std::string> LimitsExistingBucket(const std::string& session) {
  return {"--session_id=" + session, "--appliance_type=offline", "--use_vmek",
          std::string("--existing_bucket_name=") + kExistingBucket, std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}

struct NeverAnswered {
  const char* name;
  nlohmann::json rule;              // the held request
  std::vector<std::string> args;
  std::vector<std::string> limits;  // the shortened settings
  std::vector<std::string> error;   // parts of the error line, in order
};

void PrintTo(const NeverAnswered& c, std::ostream* os) { *os << c.name; }

class NeverAnsweredTest : public RunTest, public testing::WithParamInterface<NeverAnswered> {
 protected:
  // Held requests are let go when the next test sets its rules.
  void TearDown() override { world().SetFaults(nlohmann::json::array()); }
};

// The test ends only because the run does: a held request is never answered.
TEST_P(NeverAnsweredTest, RunEndsWithStatusOne) {
  const NeverAnswered& c = GetParam();
  nlohmann::json rule = c.rule;
  rule["hang"] = true;
  world().SetFaults(nlohmann::json::array({rule}));
  const RunResult r = RunFlags(c.args, c.limits);
  EXPECT_EQ(r.status, 1) << r.out;
  size_t at = r.out.find("\nError: ");
  EXPECT_NE(at, std::string::npos) << r.out;
  for (const std::string& part : c.error) {
    at = r.out.find(part, at == std::string::npos ? 0 : at);
    EXPECT_NE(at, std::string::npos) << part << " in:\n" << r.out;
  }
}

// Each case shortens one limit and puts the other out of its reach, and
// checks that the first one's words ended the request: the REST deadline
// (libcurl's "Operation timed out after") or the stall limit ("Operation too
// slow"). The deadline is short, yet long enough that the requests before the
// held one (the access token first) are answered in time on a loaded
// machine. The stall limit ends a held transfer some five seconds after the
// limit (libcurl averages the speed over several seconds). Out of reach is
// 30 s: with the limit under test gone, the other one ends the request and
// the case fails in well under CTest's time limit.
const std::vector<std::string> kShortDeadline = {"PRENDIX_REQUEST_DEADLINE=3s", "PRENDIX_REQUEST_STALL_LIMIT=30s"};
const std::vector<std::string> kShortStall = {"PRENDIX_REQUEST_STALL_LIMIT=1s", "PRENDIX_REQUEST_DEADLINE=30s"};
constexpr char kPastDeadline[] = "timed out: Operation timed out after ";
constexpr char kStalled[] = "timed out: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds";

INSTANTIATE_TEST_SUITE_P(
    Requests, NeverAnsweredTest,
    testing::Values(
        NeverAnswered{"RestRequestPastItsDeadline", {{"service", "storage"}, {"method", "POST"}}, LimitsNewBucket(),
                      kShortDeadline, {"POST ", kPastDeadline}},
        NeverAnswered{"RestRequestStalled", {{"service", "storage"}, {"method", "POST"}}, LimitsNewBucket(),
                      kShortStall, {"POST ", kStalled}},
        NeverAnswered{"KeyManagementCallPastItsDeadline", {{"service", "kms"}, {"method", "CreateKeyRing"}},
                      LimitsNewKey(), kShortDeadline, {"code = DEADLINE_EXCEEDED"}},
        // Five attempts, each ended by the deadline.
        NeverAnswered{"PolicyLoopPastEveryDeadline", {{"service", "storage"}, {"method", "GET"}, {"path", "*/iam"}},
                      LimitsExistingBucket("LIM3"), kShortDeadline,
                      {"retry budget exhausted (5 attempts): ", "GET ", kPastDeadline}}),
    [](const testing::TestParamInfo<NeverAnswered>& info) { return std::string(info.param.name); });

class CredentialsFileTest : public RunTest {};

// Files that never end, that block, that are not files, or that are larger
// than any real credentials file: an error naming the file, nothing sent.
TEST_F(CredentialsFileTest, OnlyASmallRegularFileIsRead) {
  const std::string fifo = scratch_ + "/credentials.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = scratch_ + "/large.json";
  std::ofstream(large) << std::string((1 << 20) + 1, ' ');
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "is not a regular file"},
      {"/dev/urandom", "is not a regular file"},
      {fifo, "is not a regular file"},
      {scratch_, "is not a regular file"},
      {large, "is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    world().MarkRequests();
    const RunResult r = RunFlags(LimitsExistingBucket("CRED1"), {"VELMOR_APPLICATION_CREDENTIALS=" + c.path});
    EXPECT_EQ(r.status, 1) << c.path << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("credentials file \"" + c.path + "\" " + c.error), std::string::npos) << r.out;
    EXPECT_TRUE(world().Requests(/*with_tokens=*/true).empty()) << c.path;
  }
}

struct ClosedOutput {
  const char* name;
  StdoutTo to;
};

void PrintTo(const ClosedOutput& c, std::ostream* os) { *os << c.name; }

class ClosedOutputTest : public RunTest, public testing::WithParamInterface<ClosedOutput> {};

// The run goes through every step, saves its summary, records the failed
// write and ends with status 1 instead of dying between two steps.
TEST_P(ClosedOutputTest, RunFinishesItsStepsAndEndsWithStatusOne) {
  stdout_to_ = GetParam().to;
  const RunResult r = RunFlags(LimitsExistingBucket("OUT9"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(HomeFileExists("OUT9-output.txt"));
  const std::vector<std::string> log = LogLines();
  ASSERT_FALSE(log.empty());
  const auto failed = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return LineText(l).starts_with("ERROR Failed writing to standard output ### error=");
  });
  EXPECT_NE(failed, log.end());
  EXPECT_EQ(LineText(log.back()), "INFO Exited application.");
  world().Inspect([](const standin::State& s) {
    EXPECT_TRUE(s.buckets.at(kExistingBucket).policy.Binds(Member(kTenantAgent), {"roles/storage.admin"}));
  });
}

INSTANTIATE_TEST_SUITE_P(Outputs, ClosedOutputTest,
                         testing::Values(ClosedOutput{"ClosedPipe", StdoutTo::kClosedPipe},
                                         ClosedOutput{"FullDevice", StdoutTo::kFullDevice}),
                         [](const testing::TestParamInfo<ClosedOutput>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
