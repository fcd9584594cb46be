// The check points with and without a policy, the protocol tag holder, the
// detached-context preservers, the context key text and the diagnostic logger.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/hooks/check_points.h"
#include "base/hooks/contextkey.h"
#include "base/hooks/detach.h"
#include "base/hooks/fatal_message.h"
#include "base/hooks/process_exit.h"
#include "base/hooks/protocol_tag.h"
#include "base/hooks/security_hooks.h"
#include "base/hooks/stdlog.h"
#include "core/temp_dir.h"

namespace hooks {
namespace {

// Exercises the check wrappers with and without a policy, then the tag holder, detached contexts,
// the fatal paths and the log line format. Policies live in process-wide slots, so the fixture
// clears both after each test; otherwise a policy that captures a test's locals would outlive
// them. Cases that end in Panic are death tests: a child process dies and the parent matches its
// exit status and standard error.
class CheckPointTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { securityhooks::InitSecurityHooks(); }
  void TearDown() override {
    securityhooks::RegisterFilePolicy(nullptr);
    securityhooks::RegisterDialPolicy(nullptr);
  }
  std::string Path(const char* name) const { return dir_.File(name); }

  core::TempDir dir_{"hooks_test"};
};

TEST_F(CheckPointTest, WithoutPolicyOperationsBehaveAsUsual) {
  auto fd = Open(Path("f"), O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  ::close(*fd);
  EXPECT_TRUE(Rename(Path("f"), Path("g")).ok());
  EXPECT_TRUE(Symlink("g", Path("link")).ok());
  EXPECT_TRUE(Remove(Path("link")).ok());
  EXPECT_TRUE(Remove(Path("g")).ok());
  // The file is already gone, so the text after the prefix is the system's own error, not a
  // refusal by the check.
  EXPECT_EQ(Remove(Path("g")).Message(), "remove " + Path("g") + ": no such file or directory");
  EXPECT_TRUE(CheckStartProcess("/bin/true", "", {"true"}).ok());
  EXPECT_TRUE(CheckDial("tcp", "127.0.0.1:1").ok());
}

TEST_F(CheckPointTest, RefusingPolicyFailsBeforeTouchingTheSystem) {
  std::vector<std::string> seen;
  securityhooks::RegisterFilePolicy(
      [&](int permission, std::string_view path, int64_t op, const std::vector<std::string>& args) -> core::Error {
        std::string entry = core::Sprintf("%d %s %d", permission, path, op);
        for (const auto& a : args) entry += " [" + a + "]";
        seen.push_back(entry);
        // Write is tested as a bit, so 2 and 3 are both refused while 1 and 4 pass; the process
        // start carries 8 and is refused by its operation instead.
        if (permission & WritePermission || op == StartProcessOp) return core::New("denied");
        return {};
      });
  securityhooks::RegisterDialPolicy([](std::string_view, std::string_view address) -> core::Error {
    return core::Errorf("no route to %s", address);
  });
  { std::ofstream(Path("f")) << "keep"; }

  EXPECT_EQ(Open(Path("f"), O_WRONLY | O_TRUNC, 0).error().Message(), "open " + Path("f") + ": denied");
  EXPECT_EQ(Open(Path("f"), O_RDWR, 0).error().Message(), "open " + Path("f") + ": denied");
  auto reader = Open(Path("f"), O_RDONLY, 0);
  ASSERT_TRUE(reader.ok());
  ::close(*reader);
  EXPECT_EQ(Rename(Path("f"), Path("g")).Message(), "rename " + Path("f") + " " + Path("g") + ": denied");
  EXPECT_EQ(Symlink("f", Path("l")).Message(), "symlink f " + Path("l") + ": denied");
  // Removal asks for permission 4, which lacks the write bit, so it is allowed; the refused rename
  // before it left f in place.
  EXPECT_TRUE(Remove(Path("f")).ok());
  EXPECT_EQ(CheckStartProcess("/bin/ls", "/tmp", {"ls", "-l"}).Message(), "fork/exec /bin/ls: denied");
  EXPECT_EQ(CheckDial("tcp", "10.0.0.1:443").Message(), "dial tcp: no route to 10.0.0.1:443");

  // One entry per file question, in call order: permission, path, operation, then the arguments in
  // brackets. Rename and symlink ask about the new name and pass the other as an argument; the
  // process start passes its directory ahead of argv. The dial question goes to its own policy and
  // leaves no entry.
  const std::vector<std::string> expected = {
      "2 " + Path("f") + " 2",
      "3 " + Path("f") + " 2",
      "1 " + Path("f") + " 2",
      "2 " + Path("g") + " 32 [" + Path("f") + "]",
      "2 " + Path("l") + " 8 [f]",
      "4 " + Path("f") + " 4",
      "8 /bin/ls 1 [/tmp] [ls] [-l]",
  };
  EXPECT_EQ(seen, expected);
}

TEST(CheckPointDeathTest, SecondInstallationIsRefused) {
  // Both calls panic with the same text, so the test holds whether the child starts with the hook
  // free or already installed.
  EXPECT_EXIT(
      {
        SetDialHook(securityhooks::CheckNetConnection);
        SetDialHook(securityhooks::CheckNetConnection);
      },
      testing::ExitedWithCode(2), "panic: SetDialHook called more than once");
  EXPECT_EXIT(
      {
        SetFileHook(securityhooks::CheckFileOperation);
        SetFileHook(securityhooks::CheckFileOperation);
      },
      testing::ExitedWithCode(2), "panic: SetFileHook called more than once");
}

TEST(ProtocolTag, FirstSocketTakesTheTagUntilTaggedAgain) {
  const core::Context tagged = TagContextWithProtocolIDIfUnset(core::Context::Background(), kProtocolHttps);
  // A live tag is kept.
  const core::Context again = TagContextWithProtocolIDIfUnset(tagged, kProtocolHttp);
  // Both contexts share one holder, so taking through again gives 32 and leaves -1 for tagged.
  EXPECT_EQ(TakeProtocolTag(again), kProtocolHttps);
  EXPECT_EQ(TakeProtocolTag(tagged), kNoProtocolTag);
  // Tagging a consumed holder sets it again.
  TagContextWithProtocolIDIfUnset(tagged, kProtocolHttp);
  // The context returned by the re-tagging was dropped; the tag is still found because the shared
  // holder was changed in place.
  EXPECT_EQ(TakeProtocolTag(tagged), kProtocolHttp);
  EXPECT_EQ(TakeProtocolTag(core::Context::Background()), kNoProtocolTag);

  // Applying to a real socket consumes the tag; a kernel without the option
  // refuses it silently.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const core::Context ctx = TagContextWithProtocolIDIfUnset(core::Context::Background(), kProtocolHttps);
  ApplyProtocolTag(ctx, fd);
  EXPECT_EQ(TakeProtocolTag(ctx), kNoProtocolTag);
  ::close(fd);
}

// Runs in the death test's child. A wrong result exits with 1, which the parent tells apart from
// the status 2 of the expected panic.
void DetachThenRegister() {
  // The registry stores the key's address, so the keys are static and stay valid.
  static contextkey::Key<int> kept("kept");
  static contextkey::Key<int> dropped("dropped");
  static int cleaned = 0;
  detach::RegisterPreserveFunc(kept, [](const std::any& v) {
    return std::pair<std::any, std::function<void()>>(std::any_cast<int>(v) + 1, [] { ++cleaned; });
  });
  core::Context parent = core::WithValue(core::Context::Background(), kept, 1);
  parent = core::WithValue(parent, dropped, 2);
  auto [detached, release] = detach::FromContext(parent);
  release();
  // The preserver turned the parent's 1 into 2, the unregistered key was left behind, and release
  // ran the one clean-up.
  const bool ok = *kept.Get(detached) == 2 && dropped.Get(detached) == nullptr && cleaned == 1 &&
                  kept.String() == "contextkey.Key{kept}";
  if (!ok) std::exit(1);
  detach::RegisterPreserveFunc(dropped, nullptr);
}

TEST(DetachDeathTest, PreserversCarryValuesAndCloseAfterFirstDetach) {
  EXPECT_EXIT(DetachThenRegister(), testing::ExitedWithCode(2),
              "panic: detach.RegisterPreserveFunc called after detach.FromContext");
}

TEST(FatalMessageDeathTest, DefaultIsAnUnrecoverableFailure) {
  // With the exit-function slot empty, no notice precedes the failure.
  EXPECT_EXIT(Fatalf("size %d != %d", 1, 2), testing::ExitedWithCode(2), "^panic: size 1 != 2\n");
}

// An exception that leaves a thread is an unrecoverable failure: the exit
// function runs once (a second failure inside it does not run it again), the
// failure names the exception and shows the stack, and the status is 2.
void Throw(const char* what) { throw std::runtime_error(what); }
// No handler above: the exception ends the thread (the test framework would
// otherwise catch it).
void ThrowUncaught(const char* what) noexcept { Throw(what); }

TEST(UncaughtExceptionDeathTest, OnTheMainThread) {
  EXPECT_EXIT(
      {
        SetExitFunction([] { std::fputs("exit function ran\n", stderr); });
        ThrowUncaught("boom on main");
      },
      testing::ExitedWithCode(2),
      "runtime: running VelmorExitFunction\n\n(.|\n)*exit function ran\n"
      "panic: uncaught exception of type std::runtime_error: boom on main\n\ntask [0-9]+ \\[running\\]:\n");
}

TEST(UncaughtExceptionDeathTest, OnAWorkerThread) {
  // The join never returns: the terminate handler ends the whole process from the worker.
  EXPECT_EXIT(
      {
        SetExitFunction([] { std::fputs("exit function ran\n", stderr); });
        std::thread([] { throw std::out_of_range("boom on worker"); }).join();
      },
      testing::ExitedWithCode(2),
      "runtime: running VelmorExitFunction\n\n(.|\n)*exit function ran\n"
      "panic: uncaught exception of type std::out_of_range: boom on worker\n\ntask [0-9]+ \\[running\\]:\n");
  EXPECT_EXIT(std::thread([] { throw 7; }).join(), testing::ExitedWithCode(2),
              "panic: uncaught exception of type int\n");
}

TEST(UncaughtExceptionDeathTest, AFailureInsideTheExitFunctionDoesNotRunItAgain) {
  // Two failures nest. The worker's out_of_range enters Panic as attempt 1 and runs the exit
  // function; its logic_error enters Panic again as attempt 2, which skips the function and ends
  // the process. The outer Panic never resumes, so only the inner text is written.
  EXPECT_EXIT(
      {
        SetExitFunction([] {
          static int runs = 0;
          std::fprintf(stderr, "exit function run %d\n", ++runs);
          throw std::logic_error("boom in exit function");
        });
        std::thread([] { throw std::out_of_range("boom on worker"); }).join();
      },
      testing::ExitedWithCode(2),
      "exit function run 1\n"
      "runtime: not running VelmorExitFunction - already ran once\n"
      "panic: uncaught exception of type std::logic_error: boom in exit function\n");
}

TEST(StdLog, LinesCarryTheLocalTime) {
  std::string lines;
  auto capture = StdLogSink().ScopedReplace([&](std::string_view line) { lines += line; });
  StdLogPrint("hello");
  StdLogPrint("there\n");
  // MatchesRegex covers the whole string, so a doubled newline would fail: hello gets one added,
  // there keeps its own.
  EXPECT_THAT(lines, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"
                                           "[0-9/]{10} [0-9:]{8} there\n"));
}

}  // namespace
}  // namespace hooks
