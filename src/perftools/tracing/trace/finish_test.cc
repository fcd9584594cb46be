// Annotations, finished spans and their trace records, the record filter and
// the detach preserver.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/fileutil.h"
#include "core/temp_dir.h"
#include "core/fake_clock.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/traceconfig.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "util/recordio/test_frame_reader.h"
#include "util/status/status.h"

namespace trace {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Checks what a span leaves behind when it finishes: the annotations it stored, the trace record
// built from them, and the filter and destination that record passes through. The fixture brings
// the process up once, points the sink at an in-memory capture and sets the sampling flags so that
// an ordinary span is traced. A typical test then runs Start, Log and Finish on a fake clock and
// takes the captured record to compare its fields. The sink, its filter, the sampling interval and
// the flags are process-wide, so whatever a test changes has to be put back before the next one.
// Two tests leave this pattern: one runs in a process where the sink was never started, the other
// reads the record back from the log file.
constexpr Chan kChan = 7;

// The records the sink hands to its replacement destination.
class Captured final : public tracesink::TraceRecordSink {
 public:
  // The lock lets a writing thread and the test's own thread use the capture at the same time.
  void Write(const TraceRecord& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::vector<TraceRecord> Take() {
    std::lock_guard lock(mu_);
    // Swapping in an empty vector means that a record is handed out once, so a test can tell what
    // was written since its previous Take.
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<TraceRecord> records_;
};

// The trace configuration of the process's sink: its log files go to a
// temporary directory, removed when the process exits.
const core::TempDir& TraceDir() {
  static const core::TempDir dir("trace_finish");
  return dir;
}

// Brings the process up once, with the sink on (its writer started).
void StartProcess() {
  static std::once_flag once;
  // The inits and hooks are process-wide, so later tests reuse the first run. A failed assertion
  // in here returns from the lambda alone and still counts as the one call; it is SetUp's
  // TracingIsOn check that then stops the test.
  std::call_once(once, [] {
    // Made before the inits add the exit hooks, so that it is removed after
    // their last flush into it.
    static_cast<void>(TraceDir());
    InitTrace();
    logging::InitLog();
    perftools::tracing::TraceConfig config;
    config.set_version(1);
    config.set_base_dir(TraceDir().path());
    config.set_max_file_size_mb(1);
    config.set_max_active_files(2);
    const std::string path = TraceDir().path() + "/trace_config.proto";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the flag names it and Init runs.
    std::ofstream(path, std::ios::binary) << config.SerializeAsString();
    ASSERT_FALSE(flag::Set("trace_log_config_file", path));
    const char* argv[] = {"trace_test", nullptr};
    // Init starts the start-up flusher, whose thread waits its delay once and
    // then flushes. Its wait and flush run on a clock of their own, moved
    // past that delay here, which lives until the flush run has ended (a
    // flush hook marks that the run began; Init itself flushes nothing).
    static std::atomic<bool> flushRan{false};
    // The hook stays registered after this lambda returns, which is why the flag it sets is static
    // and not a local.
    velmor::OnFlush([] { flushRan = true; });
    core::FakeClock startUp;
    velmor::Init(1, const_cast<char**>(argv));
    // Waiting until one thread is blocked on the fake clock makes sure the flusher has begun its
    // delay; time advanced before that would not count towards it.
    startUp.AwaitBlocked(1);
    startUp.Advance(velmor::kStartupFlushDelay);
    while (!flushRan.load() || velmor::IsFlushing()) std::this_thread::yield();
    // Confirms that the flusher really waited for the start-up delay, so that the advance above
    // was what released it.
    const std::vector<core::Duration> waits = startUp.waits();
    ASSERT_NE(std::ranges::find(waits, velmor::kStartupFlushDelay), waits.end());
  });
}

// A field of the record that the generated code marks deprecated.
const google::protobuf::FieldDescriptor* Field(const char* name) {
  // The lookup by name lets reflection read the field without its deprecated accessor. An unknown
  // name gives null, which the reflection calls cannot take, so the names passed in must match the
  // schema.
  return TraceRecord::descriptor()->FindFieldByName(name);
}

// Gives each test a running process, an empty capture and a sampling period of 1. The capture is a
// fixture member and so is new for each test, while the sink, flags and interval outlive it and
// are set again in SetUp.
class FinishTest : public testing::Test {
 protected:
  void SetUp() override {
    StartProcess();
    ASSERT_TRUE(tracesink::TracingIsOn());
    tracesink::Default().SetRecordSink(captured_);
    // Init stored the flag's period in the interval, where later flag changes would go unseen.
    // With the interval cleared, getInterval reads dravel_trace_period at each call, so the
    // flag::Set calls here and in the tests take effect.
    clearIntervalForTest();
    // Period 1 selects every trace identifier and skeletal period 0 selects none, so a new root
    // span is traced by normal sampling alone.
    ASSERT_FALSE(flag::Set("dravel_trace_period", "1"));
    ASSERT_FALSE(flag::Set("dravel_skeletal_trace_period", "0"));
  }
  void TearDown() override {
    // Drops the capture and returns the flags to their declared defaults. Verbosity is reset too,
    // because some tests raise it.
    tracesink::Default().SetRecordSink(nullptr);
    ASSERT_FALSE(flag::Set("dravel_trace_period", "131072"));
    ASSERT_FALSE(flag::Set("dravel_skeletal_trace_period", "10000"));
    ASSERT_FALSE(flag::Set("v", "0"));
  }
  // Lets skeletal-only records through to the capture until the guard goes.
  static std::shared_ptr<void> KeepSkeletalOnlyRecords() {
    // The sink drops a record when its filter returns true, so a filter that returns false for
    // everything lets skeletal-only records through.
    std::function<void()> restore = tracesink::InstallRecordSinkFilter(
        [](const TraceRecord&) { return false; }, tracesink::RecordFilterAccess{});
    // A shared_ptr runs its deleter even when it holds a null pointer, so the old filter comes
    // back when the last copy goes. The caller must keep the result in a variable, or the filter
    // is restored at once.
    return std::shared_ptr<void>(nullptr, [restore](void*) { restore(); });
  }
  // The one record written since the last call.
  TraceRecord TakeRecord() {
    // Taking also empties the capture, so spans that finish one after another need a call after
    // each Finish. With no record the expectation fails and a default record is returned, which
    // keeps front() off an empty vector.
    std::vector<TraceRecord> records = captured_->Take();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? TraceRecord() : records.front();
  }

  // While it lives, this clock supplies the time that spans and annotations are stamped with, so
  // time moves only when a test advances it.
  core::FakeClock clock_;
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

TEST_F(FinishTest, FullChannelKeepsTheFirstAndTheLatestEntries) {
  // A channel holds 1024 entries, so 1025 is the smallest overflow. The marker needs a slot of its
  // own, which leaves 511 first and 512 latest entries: 1023 kept, hence 2 discarded for 1025 and
  // 7 for 1030.
  for (const int n : {1025, 1030}) {
    Span span;
    Start(span, nullptr, LocalType, "Svc.M");
    std::vector<int64_t> times;
    for (int i = 0; i < n; ++i) {
      // A step before each entry gives it a timestamp of its own, so the checks below can tell
      // exactly which entries survived.
      clock_.Advance(microseconds(1));
      times.push_back(unixtime::ToNano(clock_.Get())->Nanoseconds());
      Log(&span, kChan, "k" + std::to_string(i), i);
    }
    Finish(span);
    const TraceRecord record = TakeRecord();
    ASSERT_EQ(record.channelentry_size(), 1);
    const auto& entries = record.channelentry(0).annotationentry();
    EXPECT_EQ(record.channelentry(0).channel_id(), kChan);
    ASSERT_EQ(entries.size(), 1024);
    for (int i = 0; i < 511; ++i) {
      ASSERT_EQ(entries[i].key(), "k" + std::to_string(i));
      ASSERT_EQ(entries[i].int32_value(), i);
    }
    const auto& marker = entries[511];
    EXPECT_FALSE(marker.has_key()) << n;
    EXPECT_EQ(marker.string_value(), "(" + std::to_string(n - 1023) + " events discarded)");
    // For n = 1025 entries 511 and 512 are dropped and the marker bears the time of entry 512; for
    // n = 1030 entries 511 to 517 go and it bears that of 517.
    EXPECT_EQ(marker.timestamp_ns(), times[n - 513]) << n;  // the last entry dropped
    for (int i = 512; i < 1024; ++i) {
      // The tail follows on without a gap: slot 512 holds entry 513 when n is 1025 and entry 518
      // when n is 1030, and slot 1023 holds entry n - 1.
      ASSERT_EQ(entries[i].int32_value(), n - 1024 + i) << i;
      ASSERT_EQ(entries[i].timestamp_ns(), times[n - 1024 + i]) << i;
    }
    EXPECT_TRUE(record.annotation_buffer_overflow());
  }
}

struct Counter {
  std::shared_ptr<int> value = std::make_shared<int>(0);
  std::string String() const { return "count " + std::to_string(*value); }
};

TEST_F(FinishTest, ValueKindsBecomeTheirFields) {
  logging::InitLog();
  auto* refused = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view message) {
    return meta.severity == logging::Severity::kInfo && message.starts_with("cannot handle");
  });
  logging::RegisterTextSink(*refused);
  ASSERT_FALSE(flag::Set("v", "1"));

  Span span;
  Start(span, nullptr, LocalType, "Svc.M");
  int fills = 0;
  // The string is changed between Log and Finish, so the record shows at which of the two moments
  // String() was called.
  auto text = std::make_shared<std::string>("before");
  struct Shown {
    std::shared_ptr<std::string> text;
    std::string String() const { return *text; }
  };
  // An empty key is left out of the entry altogether, as the has_key check below shows.
  Log(&span, 1, "", int32_t{5});
  // A float is widened to the double field. 1.5 has an exact binary form, so the comparison below
  // can be exact.
  Log(&span, 1, "f", 1.5F);
  Log(&span, 1, "d", 2.5);
  Log(&span, 1, "l", 7L);
  Log(&span, 1, "ll", 8LL);
  Log(&span, 1, "b", true);
  Log(&span, 1, "s", "text");
  // A filler is kept as a function and run once, by Finish. What it captures by reference, here
  // fills, must therefore live until the span is finished.
  Log(&span, 1, "filler", Filler([&](proto2::bridge::MessageSet& set) {
        ++fills;
        set.MutableExtension(TraceRecord::message_set_extension)->set_rpc_id(99);
      }));
  Log(&span, 2, "shown", std::make_shared<Shown>(Shown{text}));
  // Neither a list nor a null pointer has a field to go to. They are refused at the Log call with
  // a message and leave no entry, which is why channel 2 ends up with one entry out of three
  // calls.
  Log(&span, 2, "list", std::vector<int>{1, 2});
  Log(&span, 2, "nil", nullptr);
  EXPECT_EQ(fills, 0);
  *text = "after";
  EXPECT_EQ(refused->Take(),
            (std::vector<std::string>{"cannot handle type list annotation", "cannot handle type <nil> annotation"}));

  Finish(span);
  EXPECT_EQ(fills, 1);
  const TraceRecord record = TakeRecord();
  ASSERT_EQ(record.channelentry_size(), 2);
  const auto& one = record.channelentry(0).annotationentry();
  ASSERT_EQ(one.size(), 8);
  EXPECT_FALSE(one[0].has_key());
  EXPECT_EQ(one[0].int32_value(), 5);
  EXPECT_EQ(one[1].double_value(), 1.5);
  EXPECT_EQ(one[2].double_value(), 2.5);
  EXPECT_EQ(one[3].int64_value(), 7);
  EXPECT_EQ(one[4].int64_value(), 8);
  EXPECT_TRUE(one[5].boolean_value());
  EXPECT_EQ(one[6].string_value(), "text");
  EXPECT_EQ(one[7].message_value().GetExtension(TraceRecord::message_set_extension).rpc_id(), 99u);
  const auto& two = record.channelentry(1).annotationentry();
  ASSERT_EQ(two.size(), 1);
  // The value is "after" because the object was stored by pointer and turned into text at Finish.
  EXPECT_EQ(two[0].string_value(), "after");
  EXPECT_FALSE(record.has_annotation_buffer_overflow());
}

TEST_F(FinishTest, AnnotationsNeedTheSinkAndTheRightKindOfTracing) {
  // Without this guard the start-up filter would drop the record, as its span is sampled
  // skeletally and in no other way.
  const auto keep = KeepSkeletalOnlyRecords();
  ASSERT_FALSE(flag::Set("dravel_trace_period", "0"));
  Span skeletal;
  Start(skeletal, nullptr, LocalType, "Svc.M");
  // Period 0 rules out normal tracing, so skeletal sampling is the one kind this span has. Log
  // therefore stores nothing, while LogIfTracedAnyKind does.
  TestOnlyAlwaysSkeletallySample(skeletal, skeletaltracing::Access{});
  EXPECT_FALSE(CanRecordAnnotations(&skeletal));
  EXPECT_TRUE(CanRecordSkeletalAnnotations(&skeletal, skeletaltracing::Access{}));
  Log(&skeletal, kChan, "normal", 1);
  LogIfTracedAnyKind(&skeletal, kChan, "any", 2, skeletaltracing::Access{});
  // An annotation on a null span is ignored, so callers may log without first checking for a span.
  Log(static_cast<Span*>(nullptr), kChan, "absent", 4);
  Finish(skeletal);
  const TraceRecord record = TakeRecord();
  ASSERT_EQ(record.channelentry_size(), 1);
  ASSERT_EQ(record.channelentry(0).annotationentry_size(), 1);
  EXPECT_EQ(record.channelentry(0).annotationentry(0).key(), "any");
}

TEST_F(FinishTest, AnnotationsFromSeveralThreadsAllArrive) {
  Span span;
  Start(span, nullptr, LocalType, "Svc.M");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&span, t] {
      // Threads 0 and 2 write to channel 0, threads 1 and 3 to channel 1. That makes 400 entries a
      // channel, below the limit of 1024, so a total under 800 means an entry was lost to a race.
      for (int i = 0; i < 200; ++i) Log(&span, static_cast<Chan>(t % 2), "k", t * 1000 + i);
    });
  }
  // The threads hold the span by reference and must end before Finish builds the record, or late
  // entries would be missed.
  for (std::thread& t : threads) t.join();
  Finish(span);
  const TraceRecord record = TakeRecord();
  ASSERT_EQ(record.channelentry_size(), 2);
  EXPECT_EQ(record.channelentry(0).annotationentry_size() + record.channelentry(1).annotationentry_size(), 800);
}

TEST_F(FinishTest, RecordFieldsOfARootAndAChild) {
  const uint64_t uid = geteuid();
  // Moves the clock to exactly 1,000,000 seconds after the epoch, which is 10^15 nanoseconds,
  // whatever time it started at. The absolute start and stop times below depend on it.
  clock_.Advance(core::Time(seconds(1'000'000)) - clock_.Get());
  Span root;
  root.TraceID = 7;  // its fingerprint passes the stats test for 5
  Start(root, nullptr, ClientType, "Svc.Root");
  SetStatus(root, status::Status(nullptr, 5, "gone"));
  Span child;
  Start(child, &root, 3, "Svc.Child");
  clock_.Advance(seconds(2));
  // The child finishes first so that the root's record can be checked apart from it; the two
  // seconds before this show up in the root's stop time.
  Finish(child);
  const TraceRecord c = TakeRecord();
  Finish(root);
  const TraceRecord r = TakeRecord();

  EXPECT_EQ(r.rpc_id(), root.ID);
  EXPECT_EQ(r.global_id(), 7u);
  EXPECT_EQ(r.process_id(), globalpid::Get());
  EXPECT_EQ(static_cast<uint32_t>(r.trace_mask()), root.Mask);
  // The probability is the inverse of the sampling period: 1/1 here.
  EXPECT_EQ(r.GetReflection()->GetDouble(r, Field("sampling_probability")), 1);
  EXPECT_FALSE(r.has_relative_skeletal_sampling_probability());
  EXPECT_EQ(r.name(), "Svc.Root");
  EXPECT_EQ(r.local_start_time_ns(), 1'000'000'000'000'000);
  EXPECT_EQ(r.local_stop_time_ns(), 1'000'002'000'000'000);
  EXPECT_EQ(r.local_end_time_ns(), r.local_stop_time_ns());
  EXPECT_EQ(r.status().code(), 5);
  EXPECT_EQ(r.status().message(), "gone");
  EXPECT_EQ(r.span_type(), TraceRecord::SPAN_CLIENT_HALF);
  EXPECT_FALSE(r.has_parent_span_id());
  EXPECT_TRUE(r.tracing_initiator());
  // 0x423 shifted by 32 sets bits 42, 37, 33 and 32. Bit 37 is kInitiatorStatsAnnotated and bit 33
  // is kInitiatorHere; the low part is the effective user. The child's 0x421 lacks just bit 33, as
  // it did not initiate the trace.
  EXPECT_EQ(r.initiator_id(), 0x42300000000 | uid);
  // This is 1/5, from the same stats test that the trace identifier 7 was picked to pass.
  EXPECT_EQ(r.query_cost_sampling_probability(), 0.2);
  EXPECT_EQ(r.child_span_count(), 1);
  for (const char* unset : {"global_id_hi", "grandparent_span_id", "trace_period", "local_sampling_probability",
                            "is_leaf", "error", "resolved_initiator", "span_id_version", "span_source_location",
                            "annotations_location", "skipped_annotations"}) {
    EXPECT_FALSE(r.GetReflection()->HasField(r, Field(unset))) << unset;
  }

  EXPECT_EQ(c.rpc_id(), child.ID);
  EXPECT_EQ(c.parent_span_id(), root.ID);
  EXPECT_FALSE(c.has_span_type());  // type 3 has none
  // A status is present even though none was set on the child; just its message is left out.
  EXPECT_TRUE(c.has_status());
  EXPECT_FALSE(c.status().has_message());
  EXPECT_FALSE(c.has_tracing_initiator());
  EXPECT_EQ(c.initiator_id(), 0x42100000000 | uid);
  EXPECT_FALSE(c.has_query_cost_sampling_probability());
  EXPECT_EQ(c.child_span_count(), 0);
}

// Each span type names its own record type; any other value names none.
TEST_F(FinishTest, SpanTypeOfEachKindOfSpan) {
  // An empty want means that the record must leave span_type unset, which is not the same as
  // holding a default value.
  struct Case {
    Type type;
    std::optional<TraceRecord::SpanType> want;
  };
  for (const Case& c : {Case{LocalType, TraceRecord::SPAN_LOCAL}, Case{ClientType, TraceRecord::SPAN_CLIENT_HALF},
                        Case{ServerType, TraceRecord::SPAN_SERVER_HALF}, Case{3, std::nullopt},
                        Case{-1, std::nullopt}}) {
    // Puts the type's number into any failure message, since the loop runs the same checks for
    // each case.
    SCOPED_TRACE(static_cast<int>(c.type));
    Span span;
    Start(span, nullptr, c.type, "Svc.Typed");
    Finish(span);
    const TraceRecord r = TakeRecord();
    EXPECT_EQ(r.has_span_type(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(r.span_type(), *c.want);
    }
  }
}

TEST_F(FinishTest, SkeletalRootCarriesItsRelativeProbability) {
  const auto keep = KeepSkeletalOnlyRecords();
  ASSERT_FALSE(flag::Set("dravel_trace_period", "0"));
  ASSERT_FALSE(flag::Set("dravel_skeletal_trace_period", "10000"));
  Span root;
  // A fixed identifier makes the sampling decision repeatable. The test relies on this one being
  // selected at a skeletal period of 10000, where a random identifier would nearly always fail.
  root.TraceID = 11383;
  Start(root, nullptr, LocalType, "Svc.Root");
  Span child;
  Start(child, &root, LocalType, "Svc.Child");
  Finish(child);
  // The child shares the root's trace and is recorded as well, but the probability is given on the
  // root's record alone.
  EXPECT_FALSE(TakeRecord().has_relative_skeletal_sampling_probability());
  Finish(root);
  // The exact comparison holds because the expected value is the same division, 1 over the period.
  EXPECT_EQ(TakeRecord().relative_skeletal_sampling_probability(), 1.0 / 10000);
}

TEST_F(FinishTest, FinishWritesOnceAndOnlyForTracedSpansWhileTheSinkIsOn) {
  auto* errors = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kError; });
  logging::RegisterTextSink(*errors);
  Span span;
  Start(span, nullptr, LocalType, "Svc.Twice");
  Finish(span);
  EXPECT_EQ(TakeRecord().name(), "Svc.Twice");
  // The first Finish used up the start, so a second one is reported as an error that names the
  // span.
  Finish(span);
  EXPECT_EQ(errors->Take(), std::vector<std::string>{"span Svc.Twice finished without matching start"});

  ASSERT_FALSE(flag::Set("dravel_trace_period", "0"));
  Span untraced;
  Start(untraced, nullptr, LocalType, "Svc.Untraced");
  Finish(untraced);
  // Nothing has been taken since the first record of Svc.Twice, so this also shows that its second
  // Finish wrote no record.
  EXPECT_TRUE(captured_->Take().empty());
  EXPECT_TRUE(errors->Take().empty());
}

TEST_F(FinishTest, VerboseLoggingShowsTheRecord) {
  auto* info = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view message) {
    return meta.severity == logging::Severity::kInfo && message.starts_with("TraceRecord: ");
  });
  logging::RegisterTextSink(*info);
  // Verbosity is still 0 here, so this span is written to the sink without being logged.
  Span quiet;
  Start(quiet, nullptr, LocalType, "Svc.Quiet");
  Finish(quiet);
  EXPECT_TRUE(info->Take().empty());
  ASSERT_FALSE(flag::Set("v", "1"));
  Span span;
  Start(span, nullptr, LocalType, "Svc.Loud");
  Finish(span);
  captured_->Take();
  const std::vector<std::string> logged = info->Take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("name: \"Svc.Loud\""), std::string::npos) << logged[0];
}

TEST_F(FinishTest, SkeletalOnlyRecordFilter) {
  const struct {
    std::optional<int32_t> mask;
    bool skeletalOnly;
  } cases[] = {{0x10 | (5 << 24), true}, {0x11, false}, {0x8010, false}, {0x4010, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    TraceRecord record;
    if (c.mask) record.set_trace_mask(*c.mask);
    EXPECT_EQ(isSkeletalOnlyRecord(&record), c.skeletalOnly) << c.mask.value_or(-1);
  }
  EXPECT_FALSE(isSkeletalOnlyRecord(nullptr));

  // The filter the sink applies after start-up.
  for (const auto& c : cases) {
    TraceRecord record;
    record.set_rpc_id(1);
    record.set_global_id(2);
    if (c.mask) record.set_trace_mask(*c.mask);
    // Writing straight to the sink exercises the filter that InitTrace installed, with no span or
    // sampling involved.
    tracesink::WriteRecord(record);
    EXPECT_EQ(captured_->Take().size(), c.skeletalOnly ? 0u : 1u) << c.mask.value_or(-1);
  }
}

TEST_F(FinishTest, DetachPreserverStartsAndFinishesAChild) {
  Span span;
  Start(span, nullptr, ServerType, "Svc.M");
  auto [value, close] = preserveSpan(std::any(&span));
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the
  // assertion below can report it.
  Span* const* child = std::any_cast<Span*>(&value);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ((*child)->ParentID, span.ID);
  EXPECT_EQ((*child)->TraceID, span.TraceID);
  EXPECT_EQ((*child)->Type, LocalType);
  EXPECT_EQ((*child)->name_, "detach.FromContext");
  EXPECT_TRUE(captured_->Take().empty());
  // The returned action finishes the child alone. The parent is still open, so the capture holds
  // one record.
  close();
  EXPECT_EQ(TakeRecord().name(), "detach.FromContext");
}

// Before start-up the sink is off: nothing is stored or written, and the span
// is finished all the same.
TEST(FinishDeathTest, NothingWhileTheSinkIsOff) {
  // In this style the test binary is started afresh for the death test, so the child does not
  // inherit a sink that the fixture has already turned on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so its findings come back as the exit code: 0 when
  // each condition held. It calls InitTrace but not velmor::Init, which is why the sink stays off.
  // A zero start_ shows that Finish still closed the span.
  EXPECT_EXIT(
      {
        InitTrace();
        (void)flag::Set("dravel_trace_period", "1");
        auto captured = std::make_shared<Captured>();
        tracesink::Default().SetRecordSink(captured);
        Span span;
        Start(span, nullptr, LocalType, "Svc.Off");
        const bool off = !tracesink::TracingIsOn() && !CanRecordAnnotations(&span) &&
                         !CanRecordSkeletalAnnotations(&span, skeletaltracing::Access{});
        Log(&span, kChan, "k", 1);
        LogIfTracedAnyKind(&span, kChan, "k", 2, skeletaltracing::Access{});
        const bool stored = !span.annotation_.empty();
        Finish(span);
        std::exit(off && !stored && span.start_.IsZero() && captured->Take().empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Without a replacement destination the record goes to the trace log, after
// the process description.
TEST_F(FinishTest, RecordReachesTheTraceLog) {
  tracesink::Default().SetRecordSink(nullptr);
  Span span;
  Start(span, nullptr, LocalType, "Svc.Logged");
  Finish(span);
  // The record may still be buffered in the sink, so it is flushed before the directory is read.
  tracesink::Default().FlushHook();
  std::vector<std::string> files;
  DIR* dir = ::opendir(TraceDir().path().c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The configuration file sits in the same directory as the logs and would otherwise be counted
    // as one.
    if (name != "." && name != ".." && name != "trace_config.proto") files.push_back(name);
  }
  ::closedir(dir);
  ASSERT_EQ(files.size(), 1u);
  const core::Result<std::string> bytes = core::ReadFile(TraceDir().path() + "/" + files[0]);
  ASSERT_TRUE(bytes.ok());
  const core::Result<std::vector<std::string>> records = recordio::testing::ReadRecords(*bytes);
  ASSERT_TRUE(records.ok()) << records.error().Message();
  // One process description and one span. Other tests in the process must keep their records in
  // the capture, because one that reached the log would raise this count.
  ASSERT_EQ(records->size(), 2u);
  proto2::bridge::MessageSet first, second;
  ASSERT_TRUE(first.ParseFromString((*records)[0]));
  ASSERT_TRUE(second.ParseFromString((*records)[1]));
  EXPECT_FALSE(first.HasExtension(TraceRecord::message_set_extension));
  ASSERT_TRUE(second.HasExtension(TraceRecord::message_set_extension));
  EXPECT_EQ(second.GetExtension(TraceRecord::message_set_extension).name(), "Svc.Logged");
}

}  // namespace
}  // namespace trace
