// The sink's sidecar destination: its choice at start-up, the batches, their
// connection and what happens when connecting or sending fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/internal/envelope_log_entry.pb.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/tracesink/test_support.h"
#include "perftools/tracing/tracesink/tracesink.h"

namespace tracesink {
namespace {

using perftools::tracing::EnvelopeLogEntry;
using perftools::tracing::ProcessInfo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Log;
using testing::Record;
using testing::ScopedFlag;

// A factory that keeps its calls and every batch its sinks are sent.
struct Recorder {
  // Holds a reference, so the Recorder must outlive the sinks it makes, and everything they are
  // sent ends up in one list.
  struct Sink : EnvSink {
    explicit Sink(Recorder& r) : r(r) {}
    core::Error Send(core::Time, const google::protobuf::Any& entry) override {
      // Stored before the failure check, so refused sends are counted in `sent` too.
      r.sent.push_back(entry);
      if (r.failSends > 0) {
        --r.failSends;
        return core::New("send refused");
      }
      return {};
    }
    Recorder& r;
  };
  // The call is noted before it can fail, which makes names.size() the number of connection
  // attempts, successful or not.
  core::Result<std::shared_ptr<EnvSink>> Make(std::string_view name, const ProcessInfo& info) {
    names.emplace_back(name);
    infos.push_back(info);
    if (factoryError) return factoryError;
    return std::shared_ptr<EnvSink>(std::make_shared<Sink>(*this));
  }
  // The rpc_id of every record of batch `i` (the description as 0).
  std::vector<uint64_t> Ids(size_t i) const {
    std::vector<uint64_t> ids;
    EnvelopeLogEntry entry;
    EXPECT_TRUE(sent.at(i).Is<EnvelopeLogEntry>()) << sent.at(i).type_url();
    EXPECT_TRUE(sent.at(i).UnpackTo(&entry));
    for (const std::string& bytes : entry.serialized_message_set()) {
      proto2::bridge::MessageSet set;
      EXPECT_TRUE(set.ParseFromString(bytes));
      // The process description carries no TraceRecord, so GetExtension gives the default message
      // and its rpc_id of 0.
      ids.push_back(set.GetExtension(TraceRecord::message_set_extension).rpc_id());
    }
    return ids;
  }

  std::vector<std::string> names;
  std::vector<ProcessInfo> infos;
  std::vector<google::protobuf::Any> sent;
  core::Error factoryError;
  int failSends = 0;
};

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartProcess(InitTracesink);
    // Discards what start-up logged, so that the tests can compare the whole log with what they
    // expect.
    Log().Take();
  }

  // The sink runs on the manual clock, and the function passed to onFlush is dropped. Ticks and
  // flushes therefore come from the test's own Advance and FlushHook calls.
  std::unique_ptr<Sink> StartSink() {
    Sink::Options options;
    options.clock = &clock_;
    options.onFlush = [](std::function<void()>) {};
    auto sink = std::make_unique<Sink>(std::move(options));
    sink->StartUp();
    return sink;
  }
  void TearDown() override {
    // previousFactory_ is empty unless UseRecorder ran. The installed function captures this
    // fixture, so it must be removed before the fixture goes away.
    if (previousFactory_) NewEnvSink().Replace(std::move(previousFactory_));
  }
  void UseRecorder() {
    previousFactory_ = NewEnvSink().Replace(
        [this](std::string_view name, const ProcessInfo& info) { return recorder_.Make(name, info); });
  }

  testing::ManualClock clock_;
  Recorder recorder_;
  // Makes the sidecar look available whatever the machine offers; the earlier check returns when
  // the fixture is destroyed.
  core::Replaceable<bool()>::Scoped enabled_ = EnvEnabled().ScopedReplace([] { return true; });
  std::function<EnvSinkFactory> previousFactory_;
  core::ScopedEnv diskless_{"VELMOR_DISKLESS_MODE", nullptr};
};

TEST_F(EnvelopeTest, ChosenOnlyWhenEnabledAndAllowedByTheFlag) {
  // The writer logs its opening line at verbosity 1, so the test could not see it at the default
  // level.
  ScopedFlag verbosity("v", "1");
  ScopedFlag config("trace_log_config_file", "/nonexistent/trace_config.proto");
  for (const bool flagOn : {true, false}) {
    SCOPED_TRACE(flagOn);
    ScopedFlag envelope("enable_envelope_trace_logging", flagOn ? "true" : "false");
    std::unique_ptr<Sink> sink = StartSink();
    // The writer logs that line before it takes its first element, so once the flush is
    // acknowledged the line must be in the log.
    sink->FlushHook();
    const std::vector<std::string> logged = Log().Take();
    EXPECT_TRUE(sink->TracingIsOn());
    if (flagOn) {
      EXPECT_THAT(logged, Contains("I:Starting envelope dravel tracing"));
      EXPECT_THAT(logged, Contains("I:Initialized envelope trace writer"));
      EXPECT_THAT(logged, ::testing::Not(Contains("I:Starting tracingd dravel tracing")));
    } else {
      EXPECT_THAT(logged, Contains("I:Starting tracingd dravel tracing"));
    }
  }
}

// Uses the factory that NewEnvSink starts with, which fails. The error has to appear once, with
// the first batch that holds a record, and later batches must vanish silently.
TEST_F(EnvelopeTest, DefaultFactoryDisablesAtTheFirstBatchWithRecords) {
  std::unique_ptr<Sink> sink = StartSink();
  sink->FlushHook();
  clock_.Advance(std::chrono::seconds(1));  // an empty tick connects nothing
  EXPECT_THAT(Log().Take(), IsEmpty());
  sink->WriteRecord(Record(1));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(Log().Take(), ElementsAre("E:Failed to create envelope transport; disabling envelope tracing: "
                                        "envelope tracing hooks are not installed"));
  sink->WriteRecord(Record(2));
  clock_.Advance(std::chrono::seconds(1));
  sink->WriteRecord(Record(3));
  // Waits until the writer has taken record 3, so that the counter below is final.
  sink->FlushHook();
  EXPECT_THAT(Log().Take(), IsEmpty());
  // Records are counted as they leave the queue, so dropped ones are included.
  EXPECT_EQ(sink->stats().EnvelopeRecordCount.load(), 3);
}

// Follows one connection through each of the three reasons to send. Expected sends: the
// description, {1, 2} at the tick, {3} at the flush, {4, 5} by size and {6} at the last flush,
// five in all.
TEST_F(EnvelopeTest, BatchesGoAtTheTickAtAFlushAndPastTheSizeLimit) {
  UseRecorder();
  std::unique_ptr<Sink> sink = StartSink();
  sink->FlushHook();
  clock_.Advance(std::chrono::seconds(1));
  // The tick found an empty batch, so not even the factory was called.
  EXPECT_TRUE(recorder_.names.empty());

  sink->WriteRecord(Record(1));
  sink->WriteRecord(Record(2));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_THAT(recorder_.names, ElementsAre("/dravel/traces"));
  // The first batch triggers the connection, so two messages arrive: the description and then the
  // batch.
  ASSERT_EQ(recorder_.sent.size(), 2u);
  EnvelopeLogEntry first;
  ASSERT_TRUE(recorder_.sent[0].UnpackTo(&first));
  EXPECT_THAT(first.serialized_message_set(), ElementsAre(sink->processInfo()));
  proto2::bridge::MessageSet description;
  ASSERT_TRUE(description.ParseFromString(sink->processInfo()));
  // The factory must receive the same process information that the description message carries.
  EXPECT_EQ(recorder_.infos[0].SerializeAsString(),
            description.GetExtension(ProcessInfo::message_set_extension).SerializeAsString());
  EXPECT_THAT(recorder_.Ids(1), ElementsAre(1u, 2u));

  sink->WriteRecord(Record(3));
  sink->FlushHook();  // acknowledged after the send
  ASSERT_EQ(recorder_.sent.size(), 3u);
  EXPECT_THAT(recorder_.Ids(2), ElementsAre(3u));

  // One such record stays below the limit of 10240 bytes. The second takes the batch to at least
  // 12000, so the pair is sent together and record 6 starts a new batch.
  sink->WriteRecord(Record(4, 6000));
  sink->WriteRecord(Record(5, 6000));  // past 10240 bytes: sent without a tick or flush
  sink->WriteRecord(Record(6));
  sink->FlushHook();
  ASSERT_EQ(recorder_.sent.size(), 5u);
  EXPECT_THAT(recorder_.Ids(3), ElementsAre(4u, 5u));
  EXPECT_THAT(recorder_.Ids(4), ElementsAre(6u));
  EXPECT_EQ(sink->stats().EnvelopeRecordCount.load(), 6);
  // Every batch went through the connection made for the first one.
  EXPECT_EQ(recorder_.names.size(), 1u);
  EXPECT_THAT(Log().Take(), IsEmpty());
}

TEST_F(EnvelopeTest, FailedSendIsNotRetried) {
  UseRecorder();
  std::unique_ptr<Sink> sink = StartSink();
  sink->WriteRecord(Record(1));
  sink->FlushHook();
  // Set after the first flush, when the connection already exists. Any earlier, the refusal would
  // hit the description and disable the destination instead.
  recorder_.failSends = 1;
  sink->WriteRecord(Record(2));
  sink->FlushHook();
  EXPECT_THAT(Log().Take(), ElementsAre("E:Failed to send traces to the envelope; dropping traces: send refused"));
  // A retry would show up here, at the tick or at the flush, as a fourth send.
  clock_.Advance(std::chrono::seconds(1));
  sink->FlushHook();
  EXPECT_EQ(recorder_.sent.size(), 3u);  // the description, batch 1, the failed batch 2
}

// Both ways of failing to connect must look alike from outside: one error line, then silence, and
// no second attempt.
TEST_F(EnvelopeTest, FailedConnectionDropsEveryBatchQuietly) {
  struct Case {
    const char* name;
    bool factoryFails;
    std::string want;
  };
  const Case cases[] = {
      {"factory fails", true, "E:Failed to create envelope transport; disabling envelope tracing: no sidecar"},
      {"first send fails", false,
       "E:Failed to initialize envelope dravel support; disabling envelope tracing: send refused"},
  };
  UseRecorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the counts of the previous case. The installed factory reaches recorder_ through the
    // fixture, so it goes on working with the new contents.
    recorder_ = Recorder();
    if (c.factoryFails) recorder_.factoryError = core::New("no sidecar");
    // With a working factory, the one refusal falls on the first message, the process description.
    recorder_.failSends = c.factoryFails ? 0 : 1;
    std::unique_ptr<Sink> sink = StartSink();
    sink->WriteRecord(Record(1));
    sink->FlushHook();
    EXPECT_THAT(Log().Take(), ElementsAre(c.want));
    sink->WriteRecord(Record(2));
    sink->FlushHook();
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_THAT(Log().Take(), IsEmpty());
    EXPECT_EQ(recorder_.names.size(), 1u);
    // A failing factory leaves nothing to send to. In the other case the refused description is
    // the one entry, and the batches with records 1 and 2 never reach Send.
    EXPECT_EQ(recorder_.sent.size(), c.factoryFails ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tracesink
