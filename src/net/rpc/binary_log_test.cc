// The binary RPC log: records read back from a log directory, the queue's
// budget and its writer held at a gate, flushing, and the flush task.
#include "net/rpc/binary_log.h"

// A sanitizer's allocation hooks count what a task allocates; a build without
// one (or without its interface header) has none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BINARY_LOG_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BINARY_LOG_TEST_SANITIZED 1
#endif
#endif
#if defined(BINARY_LOG_TEST_SANITIZED) && __has_include(<sanitizer/allocator_interface.h>)
#define BINARY_LOG_TEST_COUNTS_ALLOCATIONS 1
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/settings.h"
#include "base/log/verbosity.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/temp_dir.h"
#include "file/logging/binarylog.h"
#include "file/logging/blog.pb.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/binary_log_hook.h"
#include "net/rpc/binary_log_queue.h"
#include "net/rpc/binary_log_record.h"
#include "net/rpc/binary_log_settings.h"
#include "net/rpc/call.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/test_scoped_flag.h"
#include "perftools/tracing/trace/trace.h"
#include "rillettest/echo.pb.h"
#include "util/recordio/test_frame_reader.h"

#ifdef BINARY_LOG_TEST_COUNTS_ALLOCATIONS
#include <sanitizer/allocator_interface.h>
#endif

namespace rpc {
namespace {

namespace fs = std::filesystem;
using file::logging::BinaryLogEntry;

class BinaryLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

using rpctest::ScopedFlag;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The RPC records of every record file in `dir`, in file-name order.
std::vector<BinaryLogEntry> RecordsIn(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<BinaryLogEntry> out;
  for (const fs::path& f : files) {
    core::Result<std::vector<std::string>> records = recordio::testing::ReadRecords(ReadFile(f));
    EXPECT_TRUE(records.ok()) << f;
    if (!records.ok()) continue;
    for (const std::string& r : *records) {
      BinaryLogEntry entry;
      EXPECT_TRUE(entry.ParseFromString(r));
      if (entry.embeddedtype() == "rpc_logentry") out.push_back(entry);
    }
  }
  return out;
}

// Lets the binary log make its record files as it does once velmor::Init has
// begun, with the process log kept on standard error.
class AsAfterInit {
 public:
  AsAfterInit() : to_stderr_("logtostderr", "true") { logging::SetInitProbe([] { return true; }); }
  ~AsAfterInit() { logging::SetInitProbe([] { return velmor::Initialized(); }); }

 private:
  ScopedFlag to_stderr_;
};

RPC_LogEntry Logged(const BinaryLogEntry& entry) {
  RPC_LogEntry record;
  EXPECT_TRUE(record.ParseFromString(entry.embeddedmessage()));
  return record;
}

TEST_F(BinaryLogTest, RecordsReadBackFromTheLogDirectory) {
  core::TempDir dir("binary_log_test");
  ScopedFlag blog_dir("blog_dir", dir.path());
  AsAfterInit files;
  const std::string payload(1000, 'p');
  RPC_Request request;
  request.set_id(7);
  request.set_method("/S.M");
  RPC_Request secret = request;
  secret.set_encrypted_extensions("end-user credentials");
  RPC_Request unserialisable = request;
  unserialisable.mutable_sec_header();  // its session_id is required
  RPC_Response response;
  response.set_id(7);
  MethodDesc md;
  const auto tcp = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.1.2.3"), 443);
  const auto mapped = netaddr::Addr::Unix("unix", "[::ffff:10.1.2.3]:80");
  const auto v6 = netaddr::Addr::Unix("unix", "[2001:db8::1]:80");
  const auto named = netaddr::Addr::Unix("unix", "name:80");
  const auto no_port = netaddr::Addr::Unix("unix", "10.9.8.7");
  const netaddr::Addr none;
  struct Row {
    const char* name;
    const RPC_Request* request;
    const RPC_Response* response;
    const netaddr::Addr* remote;
    const char* payload_types;  // rpc_binarylog_log_payload_types
    bool written;
    int64_t errors;  // counted while logging
    int64_t peer_ip;  // -1: absent
    size_t ip46;      // 0: absent
    int32_t port;
    const char* error_line;  // at -v=2
  } kRows[] = {
      {"client request from 10.1.2.3:443", &request, nullptr, &tcp, "true", true, 0, 0x0302010A, 4, 443, nullptr},
      {"IPv4 in IPv6 form", &request, nullptr, &mapped, "true", true, 0, 0x0302010A, 4, 80, nullptr},
      {"IPv6", &request, nullptr, &v6, "true", true, 0, -1, 16, 80, nullptr},
      {"a host without port", &request, nullptr, &no_port, "true", true, 0, 0x0708090A, 4, 0, nullptr},
      {"response", nullptr, &response, &tcp, "true", true, 0, -1, 0, 0, nullptr},
      {"no remote address", &request, nullptr, &none, "true", true, 1, -1, 0, 0,
       "rpc: binarylog: rpc: binarylog: Call has no remote address"},
      {"a host that is no IP address", &request, nullptr, &named, "true", true, 1, -1, 0, 0,
       "rpc: binarylog: rpc: binarylog: net.ParseIP(\"name\") = nil"},
      {"payload types off", &request, nullptr, &tcp, "false", true, 0, 0x0302010A, 4, 443, nullptr},
      {"encrypted extensions", &secret, nullptr, &tcp, "true", true, 0, 0x0302010A, 4, 443, nullptr},
      {"a header that does not serialise", &unserialisable, nullptr, &tcp, "true", false, 1, -1, 0, 0,
       "rpc: binarylog: proto: cannot marshal RPC_LogEntry: missing required fields: request.sec_header.session_id"},
  };
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  binaryInfoLog info;
  {
    logQueue q(info);
    uint64_t call = 0;
    for (const Row& row : kRows) {
      ScopedFlag types("rpc_binarylog_log_payload_types", row.payload_types);
      ASSERT_TRUE(logging::SetVerbosity("2").ok());
      infos.Take();
      const int64_t errors = binaryLogErrors();
      logBinaryRecord(q, {.type = row.request ? RPC_LogEntry::CLIENT_REQUEST : RPC_LogEntry::CLIENT_RESPONSE,
                          .request = row.request,
                          .response = row.response,
                          .payload = payload,
                          .payloadLen = 1000,
                          .payloadType = "test.Message",
                          .remoteAddr = row.remote,
                          .traceID = 99,
                          .callID = ++call,
                          .md = &md});
      ASSERT_TRUE(logging::SetVerbosity("0").ok());
      EXPECT_EQ(binaryLogErrors() - errors, row.errors) << row.name;
      // The log code's reports (the writer task may log its opening too).
      std::vector<std::string> lines = infos.Take();
      std::erase_if(lines, [](const std::string& l) { return !l.starts_with("rpc: binarylog: "); });
      if (row.error_line != nullptr) {
        ASSERT_EQ(lines.size(), 1u) << row.name;
        EXPECT_EQ(lines[0], row.error_line) << row.name;
      } else {
        EXPECT_TRUE(lines.empty()) << row.name << ": " << lines[0];
      }
    }
    flushBinaryLogOf(q);
  }
  EXPECT_FALSE(secret.encrypted_extensions().empty()) << "the caller's header is not changed";

  const std::vector<BinaryLogEntry> entries = RecordsIn(dir.path());
  size_t next = 0;
  uint64_t call = 0;
  for (const Row& row : kRows) {
    ++call;
    if (!row.written) continue;
    ASSERT_LT(next, entries.size()) << row.name;
    const BinaryLogEntry& entry = entries[next++];
    EXPECT_EQ(entry.threadid(), 0u) << row.name;
    EXPECT_EQ(entry.transactionid(), 99u) << row.name;
    EXPECT_EQ(entry.parentrpcid(), call) << row.name;
    const RPC_LogEntry record = Logged(entry);
    // The bytes the library writes for the same fields, in the same order.
    EXPECT_EQ(entry.embeddedmessage(), record.SerializeAsString()) << row.name;
    EXPECT_EQ(record.bytes(), 1000) << row.name;
    EXPECT_EQ(record.payload(), payload.substr(0, 256)) << row.name;
    EXPECT_EQ(record.has_request(), row.request != nullptr) << row.name;
    EXPECT_EQ(record.has_response(), row.response != nullptr) << row.name;
    EXPECT_EQ(record.has_payload_type(), std::string(row.payload_types) == "true") << row.name;
    if (record.has_payload_type()) {
      EXPECT_EQ(record.payload_type(), "test.Message");
    }
    EXPECT_EQ(record.has_peer_ip(), row.peer_ip >= 0) << row.name;
    if (row.peer_ip >= 0) {
      EXPECT_EQ(record.peer_ip(), row.peer_ip) << row.name;
    }
    EXPECT_EQ(record.has_peer_ip46(), row.ip46 != 0) << row.name;
    EXPECT_EQ(record.peer_ip46().size(), row.ip46) << row.name;
    EXPECT_EQ(record.has_peer_port(), row.ip46 != 0) << row.name;
    EXPECT_EQ(record.peer_port(), row.port) << row.name;
    if (row.request != nullptr) {
      EXPECT_FALSE(record.request().has_encrypted_extensions()) << row.name;
      EXPECT_EQ(record.request().method(), "/S.M") << row.name;
      EXPECT_EQ(record.request().id(), 7u) << row.name;
    }
  }
  EXPECT_EQ(next, entries.size());
}

// A route that keeps every record and holds the writer at a gate while the
// gate is closed.
struct HeldRoute {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int held = 0;  // writes waiting at the gate
    std::vector<std::string> events;  // "write <call ID>" and "flush", in order
    core::Error flush_error;

    void AwaitHeld() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return held > 0; });
    }
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    void Close() {
      std::lock_guard lock(mu);
      open = false;
    }
    void AwaitEvents(size_t n) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return events.size() >= n; });
    }
    std::vector<std::string> Events() {
      std::lock_guard lock(mu);
      return events;
    }
  };

  class Route final : public binarylog::recordWriter {
   public:
    explicit Route(std::shared_ptr<State> s) : s_(std::move(s)) {}
    core::Error WriteRecord(const BinaryLogEntry&, const BinaryLogEntry& record, core::Time) override {
      std::unique_lock lock(s_->mu);
      ++s_->held;
      s_->cv.notify_all();
      s_->cv.wait(lock, [&] { return s_->open; });
      --s_->held;
      s_->events.push_back("write " + std::to_string(record.parentrpcid()));
      s_->cv.notify_all();
      return {};
    }
    core::Error Flush() override {
      std::lock_guard lock(s_->mu);
      s_->events.push_back("flush");
      return s_->flush_error;
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state = std::make_shared<State>();
  binaryInfoLog info{[s = state] { return std::make_unique<binarylog::Log>(std::make_unique<Route>(s), nullptr); }};
};

// Queues a record whose call ID is `call`.
void Queue(logQueue& q, uint64_t call) {
  q.Log([&](logEntry& e) {
    e.callID = call;
    e.buf = "record";
    return core::Error();
  });
}

TEST_F(BinaryLogTest, ConcurrentQueueDropsBeyondTheBudgetWhileTheWriterIsHeld) {
  const int64_t entry = logEntry().size();
  ASSERT_GE(entry, static_cast<int64_t>(kEntryBufferBytes) + kEntryOverheadBytes);
  HeldRoute route;
  route.state->open = false;
  // Room for three entries and the free room the fourth needs.
  logQueue q(route.info, 3 * entry + kEntryRoomBytes);
  const int64_t dropped = binaryLogEntriesDropped();
  Queue(q, 1);
  route.state->AwaitHeld();  // the writer holds entry 1, still counted
  for (uint64_t call = 2; call <= 6; ++call) Queue(q, call);  // returns with the writer held
  EXPECT_EQ(binaryLogEntriesDropped() - dropped, 2);
  EXPECT_EQ(q.bytesUsed(), 4 * entry);
  route.state->Open();
  q.WaitWritten();
  EXPECT_EQ(route.state->Events(), (std::vector<std::string>{"write 1", "write 2", "write 3", "write 4"}));
  // Written entries stay cached as free ones; the next record reuses one.
  EXPECT_EQ(q.bytesUsed(), 4 * entry);
  Queue(q, 7);
  q.WaitWritten();
  EXPECT_EQ(q.bytesUsed(), 4 * entry);
  EXPECT_EQ(binaryLogEntriesDropped() - dropped, 2);
  EXPECT_EQ(route.state->Events().back(), "write 7");
}

// "write <from>" .. "write <to>".
std::vector<std::string> Writes(uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  for (uint64_t call = from; call <= to; ++call) out.push_back("write " + std::to_string(call));
  return out;
}

// A record wakes the writer only when it is idle, or when the records queued
// while it gathers reach a sixteenth of the budget. The others go out with its
// next pass, in order, without a wake-up of their own.
TEST_F(BinaryLogTest, ConcurrentRecordsWakeOnlyAnIdleWriter) {
  {
    SCOPED_TRACE("writer without gathering");
    HeldRoute route;
    logQueue q(route.info, binaryLogQueueBytes, std::chrono::nanoseconds(0));
    Queue(q, 1);  // starts the writer, which looks at the queue first
    q.AwaitWriterWaitingForTest(/*idle=*/true);
    EXPECT_EQ(q.recordWakeupsForTest(), 0);
    route.state->Close();
    Queue(q, 2);  // wakes the idle writer
    route.state->AwaitHeld();
    Queue(q, 3);  // the writer is busy: no wake-up
    Queue(q, 4);
    EXPECT_EQ(q.recordWakeupsForTest(), 1);
    route.state->Open();
    route.state->AwaitEvents(4);  // written without a flush
    EXPECT_EQ(route.state->Events(), Writes(1, 4));
    q.AwaitWriterWaitingForTest(/*idle=*/true);
    Queue(q, 5);
    route.state->AwaitEvents(5);
    EXPECT_EQ(q.recordWakeupsForTest(), 2);
  }
  {
    SCOPED_TRACE("gathering writer");
    const int64_t entry = logEntry().size();
    HeldRoute route;
    // A sixteenth of the budget is two entries.
    logQueue q(route.info, 32 * entry, std::chrono::hours(1));
    Queue(q, 1);
    q.AwaitWriterWaitingForTest(/*idle=*/false);
    Queue(q, 2);  // stays queued while the writer gathers
    EXPECT_EQ(q.recordWakeupsForTest(), 0);
    EXPECT_EQ(route.state->Events(), Writes(1, 1));
    Queue(q, 3);  // two queued: the writer is woken
    route.state->AwaitEvents(3);
    EXPECT_EQ(route.state->Events(), Writes(1, 3));
    EXPECT_EQ(q.recordWakeupsForTest(), 1);
    Queue(q, 4);
    q.WaitWritten();  // a flush ends the gathering
    EXPECT_EQ(route.state->Events(), Writes(1, 4));
    EXPECT_EQ(q.recordWakeupsForTest(), 1);
  }
}

TEST_F(BinaryLogTest, ConcurrentFlushReturnsAfterEverythingQueuedBeforeIt) {
  HeldRoute route;
  route.state->open = false;
  logQueue q(route.info);
  Queue(q, 1);
  route.state->AwaitHeld();
  Queue(q, 2);
  Queue(q, 3);
  std::jthread flusher([&] { flushBinaryLogOf(q); });
  route.state->Open();
  flusher.join();
  const std::vector<std::string> events = route.state->Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"write 1", "write 2", "write 3", "flush"}));
}

#ifdef BINARY_LOG_TEST_COUNTS_ALLOCATIONS
// What the task that sets it allocates, counted by an allocation hook installed
// once for the rest of the process.
constinit thread_local bool tCountsAllocations = false;
std::atomic<int64_t> gCountedAllocations{0};

void countAllocation(const volatile void*, size_t) {
  if (tCountsAllocations) gCountedAllocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}

// The allocations `f` makes on the calling task.
template <typename F>
int64_t allocationsOf(F&& f) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
  EXPECT_TRUE(installed);
  const int64_t before = gCountedAllocations.load();
  tCountsAllocations = true;
  f();
  tCountsAllocations = false;
  return gCountedAllocations.load() - before;
}
#endif

// A flush waits without memory of its own: a caller still waiting when the
// process ends (the exit flush's task) leaves the exit's leak check nothing to
// report, even when the check does not see that task's stack (the test build's
// checker skips a live thread whose ID an ended, unjoined thread had before).
TEST_F(BinaryLogTest, ConcurrentFlushWaitTakesNoMemory) {
#ifndef BINARY_LOG_TEST_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "counts allocations through a sanitizer's hooks";
#else
  HeldRoute route;
  logQueue q(route.info);
  for (uint64_t call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    Queue(q, call);
    EXPECT_EQ(allocationsOf([&] { q.WaitWritten(); }), 0);
    EXPECT_EQ(route.state->Events(), Writes(1, call));
  }
#endif
}

// The writer task starts with the first queued record: a flush before it has
// nothing to wait for and answers at once, on the caller's task.
TEST_F(BinaryLogTest, WriterStartsWithTheFirstQueuedRecord) {
  HeldRoute route;
  logQueue q(route.info);
  EXPECT_FALSE(q.writerStarted());
  flushBinaryLogOf(q);
  q.Log([](logEntry&) { return core::New("no record"); });
  EXPECT_FALSE(q.writerStarted());
  Queue(q, 1);
  EXPECT_TRUE(q.writerStarted());
  q.WaitWritten();
  EXPECT_EQ(route.state->Events(), (std::vector<std::string>{"flush", "write 1"}));
}

TEST_F(BinaryLogTest, ConcurrentFlushOutcomesAndFailedRecords) {
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  HeldRoute route;
  logQueue q(route.info);
  ASSERT_TRUE(logging::SetVerbosity("1").ok());
  infos.Take();
  flushBinaryLogOf(q);
  EXPECT_EQ(infos.Take(), std::vector<std::string>{"rpc: flushed binary log to \"\""});
  route.state->flush_error = core::New("disk full");
  const int64_t before = binaryLogErrors();
  errors.Take();
  flushBinaryLogOf(q);
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"rpc: failed to flush binary log to : disk full"});
  EXPECT_EQ(binaryLogErrors() - before, 1);
  ASSERT_TRUE(logging::SetVerbosity("0").ok());

  // A record whose building fails is counted and not written; its entry is
  // kept for the next record.
  q.Log([](logEntry&) { return core::New("no record"); });
  EXPECT_EQ(binaryLogErrors() - before, 2);
  EXPECT_EQ(q.bytesUsed(), logEntry().size());
  q.WaitWritten();
  EXPECT_EQ(route.state->Events(), (std::vector<std::string>{"flush", "flush"}));
}

// An empty payload may come without storage (a request with no fields set):
// its record is written with an empty payload field.
TEST_F(BinaryLogTest, EmptyPayloadWithoutStorage) {
  core::TempDir dir("binary_log_empty_test");
  ScopedFlag blog_dir("blog_dir", dir.path());
  AsAfterInit files;
  RPC_Request request;
  request.set_id(9);
  request.set_method("/S.M");
  const auto tcp = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.1.2.3"), 443);
  MethodDesc md;
  binaryInfoLog info;
  {
    logQueue q(info);
    logBinaryRecord(q, {.type = RPC_LogEntry::SERVER_REQUEST,
                        .request = &request,
                        .payload = std::string_view(),
                        .remoteAddr = &tcp,
                        .callID = 9,
                        .md = &md});
    flushBinaryLogOf(q);
  }
  const std::vector<BinaryLogEntry> entries = RecordsIn(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  const RPC_LogEntry record = Logged(entries[0]);
  EXPECT_TRUE(record.has_payload());
  EXPECT_EQ(record.payload(), "");
  EXPECT_EQ(record.bytes(), 0);
  EXPECT_EQ(record.request().id(), 9u);
}

// The process's log: with --rpc_binarylog off the flush hook and the start-up
// hook do nothing; the writer task runs either way.
TEST_F(BinaryLogTest, SwitchedOff) {
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  ASSERT_TRUE(logging::SetVerbosity("1").ok());
  {
    ScopedFlag off("rpc_binarylog", "false");
    infos.Take();
    flushBinaryLog();
    EXPECT_TRUE(infos.Take().empty());
    EXPECT_FALSE(internal::startBinaryLogFlushTaskIfOn());
    binaryLogQueue().WaitWritten();  // answered by the writer task
  }
  flushBinaryLog();
  EXPECT_EQ(infos.Take(), std::vector<std::string>{"rpc: flushed binary log to \"\""});
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
}

TEST_F(BinaryLogTest, ConcurrentFlushTaskFlushesEverySixtySeconds) {
  std::mutex mu;
  std::vector<core::Duration> waits;
  auto wait = core::WaitOp().ScopedReplace([&](const core::Context&, core::Duration d) -> core::Error {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return waits.size() > 3 ? core::New("stopped") : core::Error();
  });
  int flushes = 0;
  startBinaryLogFlushTask([&] { ++flushes; }).join();
  EXPECT_EQ(flushes, 3);
  EXPECT_EQ(waits, std::vector<core::Duration>(4, kBinaryLogFlushEvery));
}


// The call hook: each event's record type, payload type and header, read back
// from the log directory, with the logged mark of a client call.
TEST_F(BinaryLogTest, CallEventsBecomeRecords) {
  core::TempDir dir("binary_log_hook_test");
  ScopedFlag blog_dir("blog_dir", dir.path());
  AsAfterInit files;
  MethodDesc md;
  md.ArgumentType = &rillettest::EchoRequest::default_instance();
  md.ResultType = &rillettest::EchoResponse::default_instance();
  StreamDesc sd, legacy;
  for (StreamDesc* d : {&sd, &legacy}) {
    d->ClientMessageType = &rillettest::Chunk::default_instance();
    d->ServerMessageType = &rillettest::EchoResponse::default_instance();
    d->LegacyMixedResultType = &RPC_LogEntry::default_instance();
  }
  legacy.OptionalFields = StDLegacyResultType;
  struct Step {
    hookEvent event;
    bool logging = true;  // rpc_binarylog while the event runs
  };
  struct Want {
    RPC_LogEntry::Type type;
    const char* payload_type;
  };
  struct Row {
    const char* name;
    bool client;
    const StreamDesc* sd;
    std::vector<Step> steps;
    std::vector<Want> want;
  };
  const Row kRows[] = {
      {"client call",
       true,
       nullptr,
       {{hookClientRequestStart}, {hookClientRequestPayload}, {hookClientResponse}, {hookClientFinished}},
       {{RPC_LogEntry::CLIENT_REQUEST, "rillettest.EchoRequest"},
        {RPC_LogEntry::CLIENT_RESPONSE, "rillettest.EchoResponse"}}},
      {"logging switched on after the request",
       true,
       nullptr,
       {{hookClientRequestPayload, false}, {hookClientStreamReply}, {hookClientResponse}},
       {}},
      {"client stream",
       true,
       &sd,
       {{hookClientRequestPayload}, {hookClientStreamReply}},
       {{RPC_LogEntry::STREAM_CLIENT_REQUEST, "rillettest.Chunk"},
        {RPC_LogEntry::STREAM_CLIENT_RESPONSE, "rillettest.EchoResponse"}}},
      {"client stream reply of a method",
       true,
       nullptr,
       {{hookClientRequestPayload}, {hookClientStreamReply}},
       {{RPC_LogEntry::CLIENT_REQUEST, "rillettest.EchoRequest"},
        {RPC_LogEntry::CLIENT_RESPONSE, "rillettest.EchoResponse"}}},
      {"server call",
       false,
       nullptr,
       {{hookServerRequest}, {hookServerStreamReply}, {hookServerResponse}},
       {{RPC_LogEntry::SERVER_REQUEST, "rillettest.EchoRequest"},
        {RPC_LogEntry::SERVER_RESPONSE, "rillettest.EchoResponse"},
        {RPC_LogEntry::SERVER_RESPONSE, "rillettest.EchoResponse"}}},
      {"server stream",
       false,
       &sd,
       {{hookServerRequest}, {hookServerStreamReply}},
       {{RPC_LogEntry::STREAM_SERVER_REQUEST, "rillettest.Chunk"},
        {RPC_LogEntry::STREAM_SERVER_RESPONSE, "rillettest.EchoResponse"}}},
      {"legacy stream with its result type",
       false,
       &legacy,
       {{hookServerStreamReply}},
       {{RPC_LogEntry::STREAM_SERVER_RESPONSE, "RPC_LogEntry"}}},
      {"logging off", false, nullptr, {{hookServerRequest, false}, {hookServerResponse, false}}, {}},
  };
  const std::string payload(1024, 'p');
  binaryInfoLog info;
  {
    logQueue q(info);
    uint64_t id = 0;
    for (const Row& row : kRows) {
      Call call = row.client ? Call::ForClient(kTestChannel, core::Context::Background())
                             : Call::ForServer(core::Context::Background());
      call.md = &md;
      call.sd = row.sd;
      call.id = ++id;
      call.span->TraceID = 77;
      call.req = std::make_unique<RPC_Request>();
      call.req->set_method("/S.M");
      call.resp->set_status(3);
      call.remoteAddr = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.1.2.3"), 443);
      for (const Step& step : row.steps) {
        ScopedFlag logging("rpc_binarylog", step.logging ? "true" : "false");
        rpctrace::Payload pay{.Pay = payload, .PayLen = 1024};
        logCallEvent(q, step.event, call, pay);
      }
    }
    flushBinaryLogOf(q);
  }
  std::map<uint64_t, std::vector<RPC_LogEntry>> byCall;
  for (const BinaryLogEntry& entry : RecordsIn(dir.path())) {
    EXPECT_EQ(entry.transactionid(), 77u);
    byCall[entry.parentrpcid()].push_back(Logged(entry));
  }
  uint64_t id = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::vector<RPC_LogEntry>& got = byCall[++id];
    ASSERT_EQ(got.size(), row.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type(), row.want[i].type) << i;
      EXPECT_EQ(got[i].payload_type(), row.want[i].payload_type) << i;
      EXPECT_EQ(got[i].bytes(), 1024) << i;
      const bool request = got[i].type() == RPC_LogEntry::CLIENT_REQUEST ||
                           got[i].type() == RPC_LogEntry::STREAM_CLIENT_REQUEST ||
                           got[i].type() == RPC_LogEntry::SERVER_REQUEST ||
                           got[i].type() == RPC_LogEntry::STREAM_SERVER_REQUEST;
      EXPECT_EQ(got[i].has_request(), request) << i;
      EXPECT_EQ(got[i].has_response(), !request) << i;
      EXPECT_EQ(got[i].has_peer_port(), request) << i;
      if (request) {
        EXPECT_EQ(got[i].request().method(), "/S.M");
      } else {
        EXPECT_EQ(got[i].response().status(), 3);
      }
    }
  }
}

}  // namespace
}  // namespace rpc
