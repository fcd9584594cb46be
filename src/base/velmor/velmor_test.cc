// Start-up hooks run once in registration order; flush hooks run last first,
// one run at a time, and a bounded run reports the hooks that were late.
// Each case runs in a child process: the registries are process-wide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/component.h"
#include "core/context.h"
#include "core/fake_clock.h"

namespace velmor {
namespace {

using std::chrono::milliseconds;

[[noreturn]] void ExitWith(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(ok ? 0 : 1);
}

void StartUpHooksRunOnceInOrder() {
  std::string ran;
  RegisterInit([&] { ran += "a"; });
  RegisterInit([&] { ran += "b"; });
  RegisterInit([&] {
    ran += "c";
    RegisterInit([&] { ran += "late"; });
  });
  const bool before = Initialized();
  const char* argv[] = {"prog"};
  Init(1, const_cast<char**>(argv));
  RegisterInit([&] { ran += "after"; });
  ExitWith(!before && Initialized() && ran == "abc", "ran: " + ran);
}

TEST(VelmorInitDeathTest, StartUpHooksRunOnceInRegistrationOrder) {
  EXPECT_EXIT(StartUpHooksRunOnceInOrder(), testing::ExitedWithCode(0), "");
}

long ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// The start-up flusher's hook runs first, but its task starts only once every
// hook has run, so a process that ends in a hook (--version) starts none; the
// task then waits its 3 seconds once before its flush.
void StartupFlusherStartsAfterEveryHook() {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::Duration> waits;
  auto wait = core::WaitOp().ScopedReplace([&](const core::Context&, core::Duration d) -> core::Error {
    std::lock_guard lock(mu);
    waits.push_back(d);
    cv.notify_all();
    return core::New("stopped");  // as if cancelled: no flush
  });
  InitVelmor();
  const long before = ThreadCount();
  long during = -1;
  RegisterInit([&] { during = ThreadCount(); });
  const char* argv[] = {"prog"};
  Init(1, const_cast<char**>(argv));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !waits.empty(); });
  ExitWith(during == before && waits == std::vector<core::Duration>{std::chrono::seconds(3)},
           "threads before the hooks " + std::to_string(before) + ", in the last hook " + std::to_string(during));
}

TEST(VelmorInitDeathTest, StartupFlusherStartsAfterEveryHook) {
  EXPECT_EXIT(StartupFlusherStartsAfterEveryHook(), testing::ExitedWithCode(0), "");
}

// Task starts wait for the end of the hooks, also those added by a hook, and
// run in the order added; one added after Init runs at once.
void StartsRunAfterEveryHook() {
  std::string ran;
  StartAfterInitHooks([&] { ran += "1"; });
  RegisterInit([&] {
    ran += "a";
    StartAfterInitHooks([&] { ran += "2"; });
  });
  StartAfterInitHooks([&] { ran += "3"; });
  RegisterInit([&] { ran += "b"; });
  const char* argv[] = {"prog"};
  Init(1, const_cast<char**>(argv));
  StartAfterInitHooks([&] { ran += "4"; });
  ExitWith(ran == "ab1324", "ran: " + ran);
}

TEST(VelmorInitDeathTest, StartsRunAfterEveryHook) {
  EXPECT_EXIT(StartsRunAfterEveryHook(), testing::ExitedWithCode(0), "");
}

void InitTwice() {
  const char* argv[] = {"prog"};
  Init(1, const_cast<char**>(argv));
  Init(1, const_cast<char**>(argv));
}

void InitListedOuter();
void InitListedInner() {
  PRENDIX_COMPONENT_INIT("listed/inner") { RegisterInit([] {}); };
}
void InitListedOuter() {
  PRENDIX_COMPONENT_INIT("listed/outer") {
    RegisterInit([] {});
    InitListedInner();
    RegisterInit([] {});
  };
}

void ListingNamesTheRegisteringComponents() {
  RegisterInit([] {});
  InitListedOuter();
  std::string listed;
  for (const RegisteredHook& hook : RegisteredInitHooks()) {
    listed += "[" + hook.component + "]";
    if (hook.caller.find("InitListed") == std::string::npos && !hook.component.empty()) listed += "?";
  }
  const char* argv[] = {"prog"};
  Init(1, const_cast<char**>(argv));
  const bool emptied = RegisteredInitHooks().empty();
  ExitWith(listed == "[][listed/outer][listed/inner][listed/outer]" && emptied, "listed: " + listed);
}

TEST(VelmorInitDeathTest, ListingNamesTheRegisteringComponentInRunOrder) {
  EXPECT_EXIT(ListingNamesTheRegisteringComponents(), testing::ExitedWithCode(0), "");
}

TEST(VelmorInitDeathTest, SecondInitIsAnUnrecoverableFailure) {
  EXPECT_EXIT(InitTwice(), testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} velmor.Init/InitArchive: called multiple "
              "times\n(.|\n)*panic: velmor.Init/InitArchive: called multiple times");
}

void ParseErrorEndsBeforeHooks() {
  RegisterInit([] { std::fprintf(stderr, "hook ran\n"); });
  flag::Int("N", 0, "");
  const char* argv[] = {"prog", "--only_check_args", "-N"};
  Init(3, const_cast<char**>(argv));
}

TEST(VelmorInitDeathTest, ParseErrorEndsTheProcessBeforeAnyHook) {
  EXPECT_EXIT(ParseErrorEndsBeforeHooks(), testing::ExitedWithCode(2),
              "^flag needs an argument: -N\nUsage of prog:\nerror during flag parsing, exiting cleanly with "
              "status 2...\n$");
}

void CheckArgsOnly() {
  RegisterInit([] { std::fprintf(stderr, "hook ran\n"); });
  flag::Int("N", 0, "");
  const char* argv[] = {"prog", "--only_check_args", "-N=4"};
  Init(3, const_cast<char**>(argv));
}

TEST(VelmorInitDeathTest, OnlyCheckArgsEndsWithZeroBeforeAnyHook) {
  EXPECT_EXIT(CheckArgsOnly(), testing::ExitedWithCode(0), "^$");
}

void FlushRunsLastRegisteredFirst() {
  std::string ran;
  bool flushing_inside = false;
  OnFlush([&] { ran += "A"; });
  OnFlush([&] {
    ran += "B";
    flushing_inside = IsFlushing();
    OnFlush([&] { ran += "D"; });  // not part of this run
  });
  OnFlush([&] { ran += "C"; });
  Flush();
  const bool order_ok = ran == "CBA";
  ExitWith(order_ok && flushing_inside && !IsFlushing(), "ran: " + ran);
}

TEST(VelmorFlushDeathTest, FlushRunsLastRegisteredFirst) {
  EXPECT_EXIT(FlushRunsLastRegisteredFirst(), testing::ExitedWithCode(0), "");
}

void FlushWithTimeoutWithoutHooks() {
  FlushOutcome outcome = FlushWithTimeout(milliseconds(100));
  outcome.done.wait();
  ExitWith(outcome.error.ok(), outcome.error.Message());
}

TEST(VelmorFlushDeathTest, NothingToFlushReturnsAtOnce) {
  EXPECT_EXIT(FlushWithTimeoutWithoutHooks(), testing::ExitedWithCode(0), "");
}

// Hooks A, B, C (run C, B, A) with a bound of 100ms on a fake clock: the
// replaced wait decides whether the bound or the worker comes first.
struct GatedFlush {
  core::FakeClock clock;
  std::promise<void> b_entered, b_release;
  std::shared_future<void> release = b_release.get_future().share();
  std::atomic<bool> a_ran{false};

  // B passes the bound: with `block`, it waits for the gate first. C, run
  // first, takes `c_takes`.
  void Register(bool block, milliseconds c_takes = milliseconds(0)) {
    OnFlush([this] { a_ran = true; });
    OnFlush([this, block] {
      b_entered.set_value();
      if (block) release.wait();
      clock.Advance(milliseconds(150));
    });
    OnFlush([this, c_takes] { clock.Advance(c_takes); });
  }
};

// Each hook's time in the report runs from the end of the one before it.
struct ReportCase {
  milliseconds c_takes;
  const char* c_took;  // its text in the report
};
constexpr ReportCase kReportCases[] = {{milliseconds(0), "0s"}, {milliseconds(20), "20ms"}};

void LateHookIsReported(const ReportCase& c) {
  GatedFlush g;
  g.Register(/*block=*/true, c.c_takes);
  auto wait = FlushWaitOp().ScopedReplace([&](const std::shared_future<void>&, core::Duration) {
    g.b_entered.get_future().wait();  // C has finished; B runs
    g.clock.Advance(milliseconds(100));
    return false;  // the bound came first
  });
  FlushOutcome outcome = FlushWithTimeout(milliseconds(100));
  const std::string text = outcome.error.Message();
  g.b_release.set_value();
  outcome.done.wait();
  const bool ok = text.starts_with(std::string("velmor.FlushWithTimeout: timed out, executing flush handlers "
                                               "exceeded 100ms (1 flushers remaining), profile:\nflusher 2 took ") +
                                   c.c_took + ", source:\n") &&
                  text.find("\nflusher 1 is taking 100ms, source:\n") != std::string::npos &&
                  text.find("flusher 0") == std::string::npos && !g.a_ran;
  ExitWith(ok, text);
}

TEST(VelmorFlushDeathTest, BoundedFlushReportsTheLateHookAndSkipsTheRest) {
  for (const ReportCase& c : kReportCases) {
    EXPECT_EXIT(LateHookIsReported(c), testing::ExitedWithCode(0), "") << c.c_took;
  }
}

void SkipIsReportedWhenTheWorkerFinishesFirst(const ReportCase& c) {
  GatedFlush g;
  g.Register(/*block=*/false, c.c_takes);
  auto wait = FlushWaitOp().ScopedReplace([](const std::shared_future<void>& done, core::Duration) {
    done.wait();  // the worker ends before the bound
    return true;
  });
  FlushOutcome outcome = FlushWithTimeout(milliseconds(100));
  const std::string text = outcome.error.Message();
  const bool ok = text.starts_with(std::string("velmor.FlushWithTimeout: timed out, executing flush handlers "
                                               "exceeded 100ms (1 flushers remaining), profile:\nflusher 2 took ") +
                                   c.c_took + ", source:\n") &&
                  text.find("\nflusher 1 took 150ms, source:\n") != std::string::npos &&
                  text.find("\nflushers 0 to 0 were skipped, the first one registered at:\n") != std::string::npos &&
                  !g.a_ran;
  ExitWith(ok, text);
}

TEST(VelmorFlushDeathTest, SkippedHooksAreReportedWhenTheWorkerFinishesFirst) {
  for (const ReportCase& c : kReportCases) {
    EXPECT_EXIT(SkipIsReportedWhenTheWorkerFinishesFirst(c), testing::ExitedWithCode(0), "") << c.c_took;
  }
}

// The exit flush waits its 10 seconds and writes the timeout report, then a
// newline, to standard error.
void ExitFlushWritesTheReport() {
  GatedFlush g;
  g.Register(/*block=*/true);
  core::Duration bound{};
  auto wait = FlushWaitOp().ScopedReplace([&](const std::shared_future<void>&, core::Duration timeout) {
    bound = timeout;
    g.b_entered.get_future().wait();
    return false;
  });
  ExitFlush();
  g.b_release.set_value();
  if (bound != std::chrono::seconds(10)) ExitWith(false, "bound " + std::to_string(bound.count()));
  std::exit(0);
}

TEST(VelmorFlushDeathTest, ExitFlushWritesTheTimeoutReportToStandardError) {
  EXPECT_EXIT(ExitFlushWritesTheReport(), testing::ExitedWithCode(0),
              "^velmor.FlushWithTimeout: timed out, executing flush handlers exceeded 10s \\(1 flushers "
              "remaining\\), profile:\nflusher 2 took 0s, source:\n(.|\n)*\nflusher 1 is taking 0s, "
              "source:\n(.|\n)*\n\n\n$");
}

// A bound that passes after the first registered hook has finished is no
// timeout; neither is a run that called every hook in time.
void BoundAfterTheLastHookIsNoTimeout() {
  GatedFlush g;
  g.Register(/*block=*/false);
  auto wait = FlushWaitOp().ScopedReplace([](const std::shared_future<void>& done, core::Duration) {
    done.wait();
    return false;  // the bound fired, but the worker had called every hook
  });
  FlushOutcome late = FlushWithTimeout(std::chrono::seconds(1));
  bool ran_a = g.a_ran;
  ExitWith(late.error.ok() && ran_a, late.error.Message());
}

TEST(VelmorFlushDeathTest, BoundAfterEveryHookRanIsNoTimeout) {
  EXPECT_EXIT(BoundAfterTheLastHookIsNoTimeout(), testing::ExitedWithCode(0), "");
}

void ExitRunsTheExitFunctionOnceOnPanic() {
  SetExitFunction([] { std::fprintf(stderr, "exit function\n"); });
  hooks::Panic("broken");
}

TEST(VelmorExitDeathTest, PanicRunsTheExitFunction) {
  EXPECT_EXIT(ExitRunsTheExitFunctionOnceOnPanic(), testing::ExitedWithCode(2),
              "^runtime: running VelmorExitFunction\n\ntask [0-9]+ \\[running\\]:\n(.|\n)*\nexit function\npanic: "
              "broken\n");
}

void ExitRunsExitHooks() {
  hooks::AddExitHook([] { std::fprintf(stderr, "first\n"); });
  hooks::AddExitHook([] { std::fprintf(stderr, "second\n"); });
  Exit(3);
}

TEST(VelmorExitDeathTest, ExitRunsTheExitHooksLastAddedFirst) {
  EXPECT_EXIT(ExitRunsExitHooks(), testing::ExitedWithCode(3), "^second\nfirst\n$");
}

// The exit hooks also run on an exit of the C library, and once only: an exit
// from inside a hook ends the process with its own status.
TEST(VelmorExitDeathTest, ExitHooksRunOnceOnEveryExit) {
  EXPECT_EXIT(
      {
        hooks::AddExitHook([] { std::fprintf(stderr, "hook\n"); });
        std::exit(5);
      },
      testing::ExitedWithCode(5), "^hook\n$");
  EXPECT_EXIT(
      {
        hooks::AddExitHook([] { std::fprintf(stderr, "first\n"); });
        hooks::AddExitHook([] {
          std::fprintf(stderr, "second\n");
          Exit(4);
        });
        Exit(3);
      },
      testing::ExitedWithCode(4), "^second\n$");
}

}  // namespace
}  // namespace velmor
