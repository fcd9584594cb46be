// Complete runs where velctl says more than its answer (a notice, a message on
// standard error) and where the summary file cannot be written or is written
// over: the answer is standard output alone, and the summary is never lost.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "core/unique_fd.h"
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

constexpr char kNotice[] = "Updates are available for some Velmor Cloud CLI components.";
// The notice as the log shows velctl's standard error: one escaped value.
constexpr char kNoticeLog[] =
    "INFO Kernel-cmd wrote to standard error ### program=velctl, cmd=[config list --format value(core.project)], "
    "stderr=Updates are available for some Velmor Cloud CLI components.\\n";

std::vector<std::string> OfflineRun(const std::string& session) {
  return {"--session_id=" + session, "--appliance_type=offline", "--use_vmek", "--existing_bucket_name=landing-bucket",
          std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
}

// The summary of OfflineRun(session).
std::string OfflineSummary(const std::string& session) {
  return "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
         "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" sent "
         "by the Rezeza Appliance Team with the following information:\n\n"
         "Session ID:\n" + session + "\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n"
         "Encryption:\nVelmor-managed encryption key\n\n"
         "Velmor Cloud Storage Destination Bucket Name:\nlanding-bucket\n\n"
         "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\n\n";
}

class SummaryAndVelctlTest : public RunTest {
 protected:
  bool Logged(const std::string& text) const {
    for (const std::string& line : LogLines()) {
      if (LineText(line) == text) return true;
    }
    return false;
  }
  // The names in HOME, sorted: a temporary file left behind shows.
  std::vector<std::string> HomeNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A notice on velctl's standard error is no part of the default project: the
// run completes on the right project and the notice is in the log.
TEST_F(SummaryAndVelctlTest, NoticeOnStandardErrorLeavesTheDefaultProjectAsItIs) {
  const RunResult r = RunFlags(OfflineRun("NOTE1"), {std::string("VELCTL_NOTICE=") + kNotice});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("\nNo APIs need to be enabled in project \"cust-proj\"\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(OfflineSummary("NOTE1") + "\n")) << r.out;
  EXPECT_EQ(HomeFile("NOTE1-output.txt"), OfflineSummary("NOTE1"));
  EXPECT_EQ(r.out.find(kNotice), std::string::npos) << r.out;
  EXPECT_TRUE(Logged(kNoticeLog)) << HomeFile("prendix.log");
  ASSERT_FALSE(LogLines().empty());
  EXPECT_EQ(LineText(LogLines().back()), "INFO Exited application.");
}

// A failing velctl's error names the step and the command, then carries what
// it said on standard error (its message and any notice), its standard output
// left out; standard error is logged too.
TEST_F(SummaryAndVelctlTest, FailingVelctlsErrorCarriesWhatItSaid) {
  const std::string message = "ERROR: (velctl) You do not currently have an active account selected.";
  const std::string failed = "reading velctl's default project: velctl config list: exit status 1: ";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string error;       // the whole message
    std::string stderr_log;  // the stderr field as logged
    std::string error_log;   // the error as logged
  };
  const Case cases[] = {
      {"a message on standard error", {"VELCTL_CONFIG_ERROR=" + message + "\\n"}, failed + message,
       message + "\\n", failed + message},
      {"a message and a notice",
       {"VELCTL_CONFIG_ERROR=" + message + "\\n", std::string("VELCTL_NOTICE=") + kNotice},
       failed + message + "\n" + kNotice, message + "\\n" + kNotice + "\\n", failed + message + "\\n" + kNotice},
      {"both streams", {"VELCTL_CONFIG_OUTPUT=partial\\n", "VELCTL_CONFIG_ERROR=" + message + "\\n"},
       failed + message, message + "\\n", failed + message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ + "/prendix.log");
    std::vector<std::string> env = c.env;
    env.push_back("VELCTL_PROJECT");
    env.push_back("VELCTL_CONFIG_STATUS=1");
    const RunResult r = RunFlags(OfflineRun("FAIL1"), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nError: " + c.error + "\n");
    EXPECT_TRUE(Logged("INFO Kernel-cmd wrote to standard error ### program=velctl, cmd=[config list --format "
                       "value(core.project)], stderr=" + c.stderr_log))
        << HomeFile("prendix.log");
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LineText(LogLines().back()), "ERROR Operation could not be completed ### error=" + c.error_log);
    EXPECT_TRUE(world().RequestLines().empty());
  }
}

// Sets the immutable attribute, which refuses writes, renames and removals to
// every user, root included; cleared again when the guard ends.
class ImmutableGuard {
 public:
  explicit ImmutableGuard(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    ok_ = fd_.valid() && Set(true);
  }
  ~ImmutableGuard() {
    if (ok_) Set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool Set(bool on) {
    int flags = 0;
    if (ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  core::UniqueFd fd_;
  bool ok_ = false;
};

// A summary file that cannot be written does not lose the summary: every
// grant is made, the summary is printed, then the save's error ends the run
// with status 1, logged; what is at the path stays as it was, and no
// temporary file is left.
TEST_F(SummaryAndVelctlTest, UnwritableSummaryFileIsAnErrorAfterTheSummary) {
  const std::string earlier = "an earlier summary\n";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ImmutableGuard>(const std::string&)> make;  // at the path
    std::string cause;  // the save's error after "<path>: "
  };
  // Permission bits refuse nobody when the tests run as root: there, the
  // read-only file is one marked immutable, which refuses root too.
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {"a directory",
       [](const std::string& path) {
         std::filesystem::create_directory(path);
         return nullptr;
       },
       "is a directory"},
      {"a read-only file",
       [&](const std::string& path) {
         std::ofstream(path) << earlier;
         chmod(path.c_str(), 0444);
         return root ? std::make_unique<ImmutableGuard>(path) : nullptr;
       },
       root ? "operation not permitted" : "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("UNSAVED") + std::to_string(&c - cases);
    const std::string path = home_ + "/" + session + "-output.txt";
    std::filesystem::remove(home_ + "/prendix.log");
    world().Reset();
    auto guard = c.make(path);
    if (guard && !guard->ok()) {
      ADD_FAILURE() << "cannot mark " << path << " immutable here";
      continue;
    }
    const RunResult r = RunFlags(OfflineRun(session));
    EXPECT_EQ(r.status, 1);
    const std::string error = "saving data on path: open " + path + ": " + c.cause;
    EXPECT_TRUE(r.out.ends_with("\"landing-bucket\"" + OfflineSummary(session) + "\n\nError: " + error + "\n"))
        << r.out;
    world().Inspect([](const standin::State& s) {
      EXPECT_TRUE(s.buckets.at(kExistingBucket).policy.Binds(Member(kTenantAgent), {"roles/storage.admin"}));
    });
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LineText(LogLines().back()), "ERROR Operation could not be completed ### error=" + error);
    EXPECT_TRUE(Logged("ERROR Failed writing file ### filepath=" + path + ", error=open " + path + ": " + c.cause))
        << HomeFile("prendix.log");
    EXPECT_EQ(HomeFile("prendix.log").find("Cloud setup is completed"), std::string::npos);
    guard.reset();
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(HomeFile(session + "-output.txt"), earlier);
    }
    EXPECT_EQ(HomeNames(), (std::vector<std::string>{session + "-output.txt", "prendix.log"}));
    std::filesystem::remove_all(path);
  }
}

// A rerun replaces an earlier, longer summary whole, keeping its permission,
// and leaves nothing beside it.
TEST_F(SummaryAndVelctlTest, RerunReplacesTheEarlierSummaryWhole) {
  const std::string path = home_ + "/RERUN1-output.txt";
  std::ofstream(path) << std::string(8192, 'x') << "\n";
  chmod(path.c_str(), 0600);
  const RunResult r = RunFlags(OfflineRun("RERUN1"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(HomeFile("RERUN1-output.txt"), OfflineSummary("RERUN1"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(HomeNames(), (std::vector<std::string>{"RERUN1-output.txt", "prendix.log"}));
}

}  // namespace
}  // namespace e2e
