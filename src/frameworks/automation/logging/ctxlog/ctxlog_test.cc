// The context logger: header fragments, scrubbers, quieting, attached loggers
// and the process-log record it writes.
#include "frameworks/automation/logging/ctxlog/ctxlog.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hooks/detach.h"
#include "base/log/sink.h"
#include "base/log/verbosity.h"
#include "core/fake_clock.h"

namespace ctxlog {
namespace {

// Keeps the messages of the process-log records (the text after "] ").
class CapturingSink final : public logging::TextSink {
 public:
  logging::EmitResult Emit(const logging::Meta& meta, std::string_view line) override {
    std::lock_guard lock(mu_);
    const size_t start = line.find("] ");
    messages_.emplace_back(line.substr(start + 2, line.size() - start - 3));
    verbose_.push_back(meta.verbose);
    const std::string_view file = meta.file.substr(meta.file.rfind('/') + 1);
    sites_.push_back(std::string(file) + ":" + std::to_string(meta.line));
    return {line.size(), core::Error()};
  }
  bool Enabled(const logging::Meta&) override { return true; }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }
  std::vector<bool> TakeVerbose() {
    std::lock_guard lock(mu_);
    return std::exchange(verbose_, {});
  }
  // The call sites of the records, as "base name:line".
  std::vector<std::string> TakeSites() {
    std::lock_guard lock(mu_);
    return std::exchange(sites_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<bool> verbose_;
  std::vector<std::string> sites_;
};

CapturingSink& Sink() {
  static CapturingSink* sink = [] {
    auto* s = new CapturingSink();
    logging::RegisterTextSink(*s);
    return s;
  }();
  return *sink;
}

// The process-wide lists only grow, so the fragment and scrubber cases run in
// one test, in this order, after the cases that need the lists empty.
class CtxlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process log's exit flush reads core::Now after static destruction
    // has begun: make the clock slot older than the exit hooks so it outlives them.
    static_cast<void>(core::Now());
    InitCtxlog();
    Sink().Take();
    ASSERT_TRUE(logging::SetVerbosity("1").ok());
  }
  void TearDown() override { ASSERT_TRUE(logging::SetVerbosity("0").ok()); }
};

TEST_F(CtxlogTest, VerbosityGatesEverything) {
  int calls = 0;
  core::Context ctx = AttachLogger(core::Context::Background(), [&](LogInfo*) { ++calls; });
  V(2).Infof(ctx, "hidden %d", 1);
  EXPECT_TRUE(Sink().Take().empty());
  EXPECT_EQ(calls, 0);
  V(1).Infof(ctx, "shown %d", 1);
  EXPECT_EQ(Sink().Take(), std::vector<std::string>{"shown 1"});
  EXPECT_EQ(Sink().TakeVerbose(), std::vector<bool>{true});
  EXPECT_EQ(calls, 1);
}

// V asks about the file of its caller, not the logger's own.
TEST_F(CtxlogTest, LevelOfTheCallersFile) {
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
  struct Case {
    const char* vmodule;
    bool shown;
  };
  for (const Case& c : {Case{"ctxlog_test=1", true}, Case{"ctxlog=1", false}, Case{"", false}}) {
    ASSERT_FALSE(logging::SetModulePatterns(c.vmodule));
    EXPECT_EQ(static_cast<bool>(V(1)), c.shown) << c.vmodule;
    V(1).Infof(core::Context::Background(), "m");
    EXPECT_EQ(Sink().Take().size(), c.shown ? 1u : 0u) << c.vmodule;
  }
  ASSERT_FALSE(logging::SetModulePatterns(""));
}

TEST_F(CtxlogTest, NoContextValuesWritesOnlyTheRecord) {
  Sink().TakeSites();
  const int line = __LINE__ + 1;
  V(1).Infof(core::Context::Background(), "call failed on attempt %d with err=%v, retrying.", 0,
             core::New("boom"));
  EXPECT_EQ(Sink().Take(), std::vector<std::string>{"call failed on attempt 0 with err=boom, retrying."});
  // The record names the code that called Infof, as an attached logger's record does.
  EXPECT_EQ(Sink().TakeSites(), std::vector<std::string>{"ctxlog_test.cc:" + std::to_string(line)});
}

TEST_F(CtxlogTest, LoggersRunInnermostFirstOnOneRecord) {
  core::FakeClock clock;
  std::vector<std::string> order;
  core::Context outer = AttachLogger(core::Context::Background(), [&](LogInfo* info) {
    order.push_back("A:" + info->Message);
  });
  core::Context inner = AttachLogger(outer, [&](LogInfo* info) {
    order.push_back("B:" + info->Message);
    info->Message += "!";  // seen by the loggers after this one
  });
  const int line = __LINE__ + 1;
  V(1).Infof(inner, "x=%d", 7);
  EXPECT_EQ(order, (std::vector<std::string>{"B:x=7", "A:x=7!"}));

  LogInfo seen;
  core::Context ctx = AttachLogger(core::Context::Background(), [&](LogInfo* info) { seen = *info; });
  V(1).Infof(ctx, "y=%q", "v");
  EXPECT_EQ(seen.Severity, "INFO");
  EXPECT_EQ(seen.RawMessage, "y=\"v\"");
  EXPECT_EQ(seen.Message, "y=\"v\"");
  EXPECT_EQ(seen.Time, clock.Get());
  EXPECT_NE(seen.File.find("ctxlog_test.cc"), std::string::npos);
  EXPECT_EQ(seen.Line, line + 5);
  EXPECT_EQ(seen.Depth, 3);
}

TEST_F(CtxlogTest, QuietingSuppressesOnlyTheRecord) {
  int calls = 0;
  core::Context ctx = AttachLogger(core::Context::Background(), [&](LogInfo*) { ++calls; });
  V(1).Infof(WithQuieting(ctx, true), "quiet");
  EXPECT_TRUE(Sink().Take().empty());
  EXPECT_EQ(calls, 1);
  V(1).Infof(WithQuieting(ctx, std::string("true")), "text does not quiet");
  V(1).Infof(WithQuieting(ctx, false), "false does not quiet");
  EXPECT_EQ(Sink().Take(), (std::vector<std::string>{"text does not quiet", "false does not quiet"}));
  EXPECT_EQ(calls, 3);
}

TEST_F(CtxlogTest, DetachedContextKeepsLoggersAndQuieting) {
  int calls = 0;
  core::Context ctx = WithQuieting(AttachLogger(core::Context::Background(), [&](LogInfo*) { ++calls; }), true);
  auto [detached, release] = detach::FromContext(ctx);
  V(1).Infof(detached, "detached");
  release();
  EXPECT_TRUE(Sink().Take().empty());
  EXPECT_EQ(calls, 1);
}

TEST_F(CtxlogTest, HeaderFragmentsAndScrubbers) {
  AddHeaderFragment([](const core::Context&) { return std::optional<Value>(Value::Of(std::string("a"))); });
  AddHeaderFragment([](const core::Context&) { return std::optional<Value>(); });
  AddHeaderFragment([](const core::Context&) { return std::optional<Value>(Value::Of(7)); });
  AddHeaderFragment([](const core::Context&) {
    return std::optional<Value>(Value::Of(static_cast<const int*>(nullptr)));  // a null pointer is a value
  });
  LogInfo seen;
  core::Context ctx = AttachLogger(core::Context::Background(), [&](LogInfo* info) { seen = *info; });
  V(1).Infof(ctx, "m");
  EXPECT_EQ(Sink().Take(), std::vector<std::string>{"[a 7 <nil>] m"});
  EXPECT_EQ(seen.Message, "[a 7 <nil>] m");
  EXPECT_EQ(seen.RawMessage, "m");

  // S1 then S2: S2 sees what S1 made.
  AddScrubber([](const Value& v) {
    if (const std::string* s = v.As<std::string>()) return Value::Of(*s + "-s1");
    return v;
  });
  AddScrubber([](const Value& v) {
    if (const std::string* s = v.As<std::string>()) return Value::Of("<" + *s + ">");
    return v;
  });
  const std::string secret = "x";
  V(1).Infof(ctx, "%s %d", secret, 5);
  EXPECT_EQ(seen.RawMessage, "<x-s1> 5");
  EXPECT_EQ(secret, "x");
}

}  // namespace
}  // namespace ctxlog
