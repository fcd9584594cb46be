// Stack capture and pruning, and the exit function: its waiting notices, its token and its installation.
#include "base/log/stack.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/exit_flush.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/context.h"

namespace logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

[[gnu::noinline]] std::string TextFromHere(int depth) {
  std::string text = CallerText(depth);
  asm volatile("");  // keeps this a frame of its own
  return text;
}

[[gnu::noinline]] std::string OuterCaller(int depth) {
  std::string text = TextFromHere(depth);
  asm volatile("");
  return text;
}

TEST(Stack, CallerTextStartsAtTheCaller) {
  const std::string zero = OuterCaller(0);
  EXPECT_THAT(zero, ContainsRegex("^thread [0-9]+ \\[running\\]:\nlogging::\\(anonymous namespace\\)::TextFromHere"));
  const std::string one = OuterCaller(1);
  EXPECT_THAT(one, ContainsRegex("^thread [0-9]+ \\[running\\]:\nlogging::\\(anonymous namespace\\)::OuterCaller"));
}

TEST(Stack, CallerPCMatchesTheText) {
  const std::vector<uintptr_t> pcs = CallerPC(0);
  ASSERT_FALSE(pcs.empty());
  EXPECT_THAT(FunctionName(pcs[0]), HasSubstr("Stack_CallerPCMatchesTheText_Test::TestBody"));
  EXPECT_THAT(Stack{pcs}.String(), StartsWith(FunctionName(pcs[0]) + "()\n\t"));
  // An address that names no function keeps its place as "?" and the address
  // in lower-case hexadecimal; a named one gives its object and offset.
  const std::string two = Stack{{0xab, pcs[0]}}.String();
  EXPECT_THAT(two, ContainsRegex("^\\?\n\tpc=0xab\n[^\n]*TestBody[^\n]*\n\t[^\n]+ \\+0x[0-9a-f]+\n$"));
  EXPECT_EQ(Stack{}.String(), "");
}

TEST(Stack, PruneFrames) {
  struct Case {
    std::string_view text;
    int skip;
    std::string_view want;
  } cases[] = {
      {"header\nf()\n\ta.cc:1\ng()\n\tb.cc:2\n", 3, "header\n"},
      {"header\nf()\n\ta.cc:1\ng()\n\tb.cc:2\n", 1, "header\ng()\n\tb.cc:2\n"},
      {"header\nf()\n\ta.cc:1\n\nother task\n", 2, "header\n\nother task\n"},
      {"no newline", 1, "no newline"},
      {"header\nf()\n\ta.cc:1\n", 0, "header\nf()\n\ta.cc:1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PruneFrames(c.text, c.skip), c.want) << c.text;
}

// Runs in a child process: the exit flush happens once per process.
TEST(ExitFunction, SecondCallerWaitsAndSaysSo) {
  EXPECT_EXIT(
      {
        auto no_wait =
            core::WaitOp().ScopedReplace([](const core::Context&, core::Duration) { return core::Error(); });
        FlushVelmorExitFunction();
        FlushVelmorExitFunction();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Waiting 15s on a previous flush to finish, caller:\nthread [^$]*Done waiting for flushing to finish in "
      "another call, waiting another 15s to allow the first call to execute crash reporting \\(quillet\\) and "
      "exit with the original exit code\n$");
}

// A FATAL record written from inside a flush hook does not start the exit
// flush (it could never finish); the token stays for the real exit, which
// then flushes without a waiting notice.
TEST(ExitFunction, FlushAtExitInsideAFlushHookLeavesTheTokenAlone) {
  EXPECT_EXIT(
      {
        auto no_wait =
            core::WaitOp().ScopedReplace([](const core::Context&, core::Duration) { return core::Error(); });
        velmor::OnFlush([] { FlushAtExit(); });
        velmor::Flush();
        FlushVelmorExitFunction();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(ExitFunction, SecondInstallationIsRefused) {
  EXPECT_EXIT(
      {
        InstallExitFunction();
        InstallExitFunction();
      },
      ::testing::ExitedWithCode(2), "panic: VelmorRegisterExitFunction called more than once");
}

}  // namespace
}  // namespace logging
