// The reader of a backend connection against the scripted fake server: calls
// registered with the connection directly, their event queues read here;
// control frames answered or applied; the ends of the reader. Also the
// completion of a handed-over frame with the read-failure switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/captured_messages.h"
#include "core/fake_clock.h"
#include "core/time_text.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/call.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/preallocated_headers.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/security_registry.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/testpoints/testpoints.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/tasks.h"
#include "testing/rillet/test_security.h"

namespace rpc::readertest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using Events = std::vector<std::string>;
using script = std::function<void(rillet::fakeSession&)>;

// The capture is a function-local static, so the first call installs it and its records carry over
// from one test to the next. The fixture calls it before the reader starts so that no warning is
// missed, and a test that checks warnings takes and discards the older ones first.
logging::CapturedMessages& warnings() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kWarning);
  return records;
}

// The ERROR records that name a line of the reader's own file: those the
// reader's steps attribute to the reader line that called them.
logging::CapturedMessages& errorsAtReaderLines() {
  // Built once and never deleted, because the sink stays registered with logging until the process
  // ends.
  static logging::CapturedMessages* records = [] {
    auto* sink = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
      return meta.severity == logging::Severity::kError && meta.file.ends_with("/backend_reader.cc") && meta.line != 1;
    });
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  return *records;
}

// Leaving `id` out differs from passing 0: without it has_id() stays false, which is the case the
// reader logs and drops, while an explicit 0 sets the field. An `originalSize` of 0 leaves that
// field unset.
RPC_Response header(int32_t type, std::optional<uint64_t> id = std::nullopt, int32_t originalSize = 0) {
  RPC_Response h;
  h.set_type(type);
  if (id.has_value()) h.set_id(*id);
  if (originalSize != 0) h.set_original_payload_size(originalSize);
  return h;
}

// The upgrade at `version` and the options exchange, without security.
bool plainOpening(rillet::fakeSession& s, int version = 4) {
  // The send steps return an error that tests true on failure, hence the negations. The steps run
  // in handshake order and stop at the first failure, so a script that gets false should return
  // without sending frames.
  return s.readRequest().ok() && !s.sendUpgradeOK(version) && !s.exchangeOptions(version);
}

// A channel to the scripted fake server's address whose backend connection
// is dialled for real by its dialer, on the fake clock; the reader it starts
// runs on a thread of its own. Calls are registered with the connection
// directly and read here.
class readerFixture {
 public:
  // The log captures outlive a single test, so they are installed here before any reader runs, and
  // the records at reader lines left by an earlier test are discarded. The channel's first task
  // runs on the updater thread and queues the dialer; waiting for that makes sure the backend's
  // entry can be looked up for `nc`.
  explicit readerFixture(bool lameducker = false)
      : balancer(lameducker ? std::make_shared<rillet::recordingLameduckBalancer>()
                            : std::make_shared<rillet::recordingBalancer>()) {
    InitRpc();
    frametest::capturedErrors();
    warnings();
    errorsAtReaderLines().Take();
    built = rillet::buildChannel({.protocol = server->network(), .addrs = {server->address()}, .balancer = balancer});
    updater = std::thread(tasks.take());
    tasks.await();  // the dialer
    nc = rillet::infoOf(*built.cc, server->address())->nc;
  }
  // Close comes first because it ends the work the threads are waiting on; joining before it could
  // wait forever. The reader is joined only if it was started and the test has not joined it
  // already, since a std::thread destroyed while joinable terminates the process. Security
  // registrations are undone last, after the threads that may consult them have ended.
  ~readerFixture() {
    (void)built.cc->Close();
    updater.join();
    if (reader.joinable()) reader.join();
    server->join();
    internal::resetSecurityRegistriesForTest();
  }

  // Dials; the server runs `s`. The reader the dialer starts is held.
  void dial(script s) {
    // The script is handed over before the dialer runs, because runNext runs the dialer on this
    // thread and it needs the server's answers to finish. Exactly one more started task shows that
    // the dial succeeded and queued its reader. Until startReader takes that task no frame is
    // read, so a test can still prepare `wire`.
    server->serve(std::move(s));
    const size_t started = tasks.started();
    tasks.runNext();
    ASSERT_EQ(tasks.started(), started + 1);  // the reader
    wire = nc->conn;
    ASSERT_NE(wire, nullptr);
  }
  // Takes the newest task, which right after a dial is the reader.
  void startReader() { reader = std::thread(tasks.takeLast()); }
  void open(script s) {
    dial(std::move(s));
    startReader();
  }

  // A call registered with the connection under `id`.
  Call& call(uint64_t id) {
    // The event queue is set before the call is added to `active`, since from then on the reader
    // may deliver to it. `active` gets a plain pointer while `calls` owns the object, so erasing
    // from `calls` ends the call without deregistering it. Tests register before opening the
    // connection; a response that arrives earlier would be dropped as one for a canceled call.
    auto c = std::unique_ptr<Call>(new Call(Call::ForClient(nullptr, core::Context::Background())));
    c->id = id;
    c->eventQueue = std::make_unique<eventQueue>();
    nc->active.add(id, c.get());
    return *(calls[id] = std::move(c));
  }
  // The next event of the call of `id`, waiting for it.
  clientEvent next(uint64_t id) { return calls.at(id)->eventQueue->pop(); }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the channel,
  // its tasks and the calls that may still use it.
  core::FakeClock clock;
  std::unique_ptr<rillet::fakeServer> server = rillet::fakeServer::tcp();
  std::shared_ptr<rillet::recordingBalancer> balancer;
  rillet::builtChannel built;
  std::map<uint64_t, std::unique_ptr<Call>> calls;
  // After the channel: dropped (with the tasks never run) before it goes.
  rillet::taskQueue tasks;
  std::thread updater, reader;
  std::shared_ptr<netAddrConn> nc;
  std::shared_ptr<conn> wire;
};

// Keeps the execution-trace entries.
struct tracedEntries {
  // Leaves an empty list behind, so a later take returns just the entries made since. The lock is
  // needed because the reader thread pushes events while the test thread takes.
  std::vector<std::string> take() {
    std::lock_guard held(mu);
    return std::exchange(entries, {});
  }
  std::mutex mu;
  std::vector<std::string> entries;
  // Declared last so that the hook is installed after the mutex and list exist and is removed
  // before they are destroyed.
  core::Replaceable<void(const core::Context&, std::string_view, std::string_view)>::Scoped guard{
      execTraceLog(), [this](const core::Context&, std::string_view category, std::string_view message) {
        std::lock_guard held(mu);
        entries.push_back(std::string(category) + " " + std::string(message));
      }};
};

// Sends five frames of which two have a live call, and checks where each one ends up: in a queue,
// in the log, or back in the buffer pool.
TEST(BackendReaderTest, ResponsesGoPackedToTheirCalls) {
  readerFixture f;
  tracedEntries traced;
  f.call(7);
  f.call(8);
  // A call that ended while still listed: its response is dropped too, and
  // its entry goes.
  f.call(9);
  f.calls.erase(9);
  // The unknown call's frame is alone in its buffer size class.
  const std::string unknownPayload(20000, 'u');
  // Empties the pools so that the count checked below comes from this test's frames alone.
  internal::drainPoolsForTest();
  // The frames to be dropped are sent ahead of the two that are delivered. The reader handles one
  // frame at a time in order, so once the events for 8 and 7 have arrived the three drops are
  // complete and can be checked without waiting.
  f.open([&](rillet::fakeSession& s) {
    if (!plainOpening(s)) return;
    (void)s.sendFrame(0, header(RPC_Request::REQUEST, 99), unknownPayload);
    (void)s.sendFrame(0, header(RPC_Request::REQUEST, 9), "ended");
    (void)s.sendFrame(0, header(RPC_Request::REQUEST), "no id");
    (void)s.sendFrame(0, header(RPC_Request::STREAM_MESSAGE, 8), "stream");
    (void)s.sendFrame(0, header(RPC_Request::REQUEST, 7), "seven");
    s.awaitClose();
  });
  struct delivered {
    uint64_t id;
    int32_t type;
    const char* payload;
  };
  for (const delivered& d : {delivered{8, RPC_Request::STREAM_MESSAGE, "stream"}, delivered{7, RPC_Request::REQUEST, "seven"}}) {
    SCOPED_TRACE(d.payload);
    clientEvent ev = f.next(d.id);
    EXPECT_EQ(ev.kind, evMessage);
    EXPECT_EQ(ev.nc, f.nc.get());
    EXPECT_EQ(ev.resp.type(), d.type);
    EXPECT_EQ(ev.resp.id(), d.id);
    ASSERT_NE(ev.readReq.msg, nullptr);
    EXPECT_EQ(ev.readReq.msg->hd.PayLen, 0);  // not unpacked yet
    // The call finishes it, on the header the event carries.
    auto [m, err] = f.nc->finishReadRPC(*f.wire, ev.readReq, f.calls.at(d.id).get());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m->pay.text(), d.payload);
    msgfree(m);
  }
  // The payload of 20000 bytes plus 16 gives 20016, which selects the size class. One pooled
  // buffer there means that the dropped frame for id 99 was released, and released once.
  const size_t unknownClass = static_cast<size_t>(sizeClass(unknownPayload.size() + 16));
  EXPECT_EQ(internal::pooledBuffersForTest(static_cast<int>(unknownClass)), 1u);
  EXPECT_THAT(frametest::capturedErrors().Take(), Contains("RPC Client payload has no id field"));
  EXPECT_THAT(errorsAtReaderLines().Take(), Contains("RPC Client payload has no id field"));
  EXPECT_EQ(traced.take(), (Events{"eventQueue.push evMessage", "eventQueue.push evMessage"}));
  // Three calls were registered. The entry of 9 went when its delivery found the call gone, while
  // 7 and 8 stay, because delivering a response does not deregister its call.
  EXPECT_EQ(f.nc->ActiveCount(), 2);
  // A close fails the calls still registered, with a trace entry each.
  (void)f.built.cc->Close();
  EXPECT_EQ(f.next(7).kind, evError);
  EXPECT_EQ(f.next(8).kind, evError);
  EXPECT_EQ(traced.take(), (Events{"eventQueue.push evError", "eventQueue.push evError"}));
}

// Each row sends the status frame and then an ordinary response for call 1. The first event that
// call sees tells the outcomes apart: an error if the status closed the connection, the response
// if the status was ignored.
TEST(BackendReaderTest, ConnectionFailureStatus) {
  struct row {
    const char* name;
    bool flag;
    std::string payload;
    bool wantClose;
    std::string wantMessage;
    std::string wantError;  // a line that must be logged at ERROR
  };
  // The undecodable row uses a single 0xff byte, which protobuf reads as a varint that never ends.
  // The parse error is logged but the connection still closes, with the empty reason of a status
  // that was not filled in.
  ConnectionFailureStatus status;
  status.mutable_reason()->set_message("M");
  status.mutable_backoff()->set_seconds(2);
  status.mutable_backoff()->set_nanos(700'000'000);
  const row rows[] = {
      {"flag on", true, status.SerializeAsString(), true, "M", ""},
      {"undecodable", true, "\xff", true, "",
       "cannot unmarshal connection failure status: proto: cannot parse invalid wire-format data"},
      {"flag off", false, status.SerializeAsString(), false, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rpctest::ScopedFlag flag("rpc_opt_in_client_connection_failure_status", r.flag ? "true" : "false");
    std::atomic<int> monitored{0};
    // The monitor captures a local of this row by reference, so it must be cleared before the row
    // ends.
    AddClientConnectionFailureStatusMonitor([&] { ++monitored; });
    readerFixture f;
    f.call(1);
    warnings().Take();
    frametest::capturedErrors().Take();
    f.open([&](rillet::fakeSession& s) {
      if (!plainOpening(s)) return;
      (void)s.sendFrame(0, header(RPC_Request::CONNECTION_FAILURE_STATUS, 0), r.payload);
      (void)s.sendFrame(0, header(RPC_Request::REQUEST, 1), "after");
      s.awaitClose();
    });
    clientEvent ev = f.next(1);
    // Clearing here cannot lose a run: the reader calls the monitors before it closes the
    // connection, and the close is what produced the event just taken.
    internal::clearMonitorsForTest();
    if (!r.wantClose) {
      EXPECT_EQ(ev.kind, evMessage);  // the connection goes on
      msgfree(ev.readReq.msg);
      EXPECT_THAT(warnings().Take(),
                  Contains(f.nc->String() + ": ignoring unrecognized response type CONNECTION_FAILURE_STATUS"));
      EXPECT_FALSE(f.nc->isConnectionFailureStatus.load());
      EXPECT_EQ(monitored.load(), 0);
      continue;
    }
    EXPECT_EQ(ev.kind, evError);
    EXPECT_EQ(ev.nc, f.nc.get());
    EXPECT_TRUE(rpcstatus::IsCode(ev.err, rpcstatus::Unreachable));
    EXPECT_EQ(ev.err.Message(), rpcstatus::New(rpcstatus::Unreachable, r.wantMessage).Err().Message());
    // The reader stores the status and its flag before closing, so both are in place by the time
    // the call gets its error.
    EXPECT_EQ(f.nc->st, ev.err);
    EXPECT_TRUE(f.nc->isConnectionFailureStatus.load());
    ASSERT_NE(f.nc->connectionFailureStatus, nullptr);
    if (r.wantError.empty()) {
      EXPECT_EQ(f.nc->connectionFailureStatus->backoff().seconds(), 2);
    } else {
      EXPECT_THAT(frametest::capturedErrors().Take(), Contains(r.wantError));
    }
    EXPECT_EQ(monitored.load(), 1);
    EXPECT_EQ(f.balancer->take(), (Events{"Up " + f.server->address(), "Down " + f.server->address()}));
    EXPECT_EQ(f.tasks.size(), 1u);  // Unreachable: the redial
  }
}

// Runs with and without the estimator because a ping from the server is answered either way; the
// estimator matters to the reader just for counting bytes and for completing its own pings.
TEST(BackendReaderTest, AnswersPingsAndHealthChecks) {
  for (bool estimator : {false, true}) {
    SCOPED_TRACE(estimator);
    readerFixture f;
    if (estimator) f.built.cc->EnableBdpEstimator(1 << 20);
    std::vector<std::string> answers;
    std::latch answered(1);
    f.open([&](rillet::fakeSession& s) {
      if (!plainOpening(s)) return;
      (void)s.sendFrame(0, header(RPC_Request::BDP_PING), "");
      (void)s.sendFrame(0, header(RPC_Request::HEALTH_CHECK_REQUEST), "");
      for (int i = 0; i < 2; ++i) {
        core::Result<rillet::decodedFrame> got = s.readFrame(RPC_Request());
        if (got.ok()) answers.push_back(got->header);
      }
      // The answers are written on the server's thread and read on the test's. The latch orders
      // the two, and it is counted down after a failed read as well, so the size check below
      // reports the failure.
      answered.count_down();
      s.awaitClose();
    });
    answered.wait();
    ASSERT_EQ(answers.size(), 2u);
    // The ping's answer comes first because the reader handles the two requests in the order they
    // were sent.
    EXPECT_EQ(answers[0], preAllocatedRequestHeaders()[RPC_Request::BDP_PING_ACK].Raw);
    RPC_Request health;
    ASSERT_TRUE(health.ParseFromString(answers[1]));
    EXPECT_EQ(health.type(), RPC_Request::HEALTH_CHECK_RESPONSE);
    EXPECT_FALSE(f.nc->st);
  }
}

TEST(BackendReaderTest, BandwidthEstimateCountsResponsesAndCompletesPings) {
  readerFixture f;
  f.built.cc->EnableBdpEstimator(1 << 20);
  f.call(1);
  const RPC_Response second = header(RPC_Request::REQUEST, 1, 50);
  rillet::testSecurity sec;
  // Encodes the second response in advance to learn its length on the wire, which the expected
  // byte count needs.
  const size_t secondFrame = rillet::encodeFrame(0, second, "abc", "", sec).size();
  std::atomic<int32_t> pinged{-1};
  // Uses dial instead of open to hold the reader back: the clock must have moved and the ack
  // interceptor must be in place before the first response is read.
  f.dial([&](rillet::fakeSession& s) {
    if (!plainOpening(s)) return;
    (void)s.sendFrame(0, header(RPC_Request::REQUEST, 1, 100), "abc");
    // The first response starts a ping; the bytes of the next one count.
    core::Result<rillet::decodedFrame> ping = s.readFrame(RPC_Request());
    // The script waits for this ping before sending the second response, so the 100 bytes
    // announced by the first stay out of the count. The type is stored before that send, so it is
    // visible once the second event arrives.
    RPC_Request h;
    if (ping.ok() && h.ParseFromString(ping->header)) pinged.store(h.type());
    (void)s.sendFrame(0, second, "abc");
    (void)s.sendFrame(0, header(RPC_Request::BDP_PING_ACK), "");
    s.awaitClose();
  });
  f.clock.Advance(1ms);  // past the estimator's first ping time
  auto acks = std::make_shared<core::BoundedQueue<bool>>(4);
  f.wire->bdpEstimator->TestOnlyInterceptBdpPingAck(acks);
  f.startReader();
  clientEvent first = f.next(1);
  clientEvent next = f.next(1);
  msgfree(first.readReq.msg);
  msgfree(next.readReq.msg);
  // The announced 50 bytes count in place of the 3 packed ones, and the rest of the frame counts
  // as overhead: 50 + (secondFrame - 3).
  EXPECT_EQ(f.wire->bdpEstimator->TestOnlyGetAccumulatedBytes(), 50 + secondFrame - 3);
  EXPECT_EQ(pinged.load(), RPC_Request::BDP_PING);
  EXPECT_EQ(acks->Receive(core::Context::Background()).value(), true);
}

TEST(BackendReaderTest, ChannelOptionsOnASecuredConnection) {
  struct row {
    const char* name;
    int version;
    int level;
    bool wantApplied;
  };
  // Unsigned options are refused from wire version 7 on when the connection is secured. Version 6
  // falls below that limit, so the same unsigned frame is applied there.
  const row rows[] = {
      {"version 7, unsigned", 7, 0, false},
      {"version 7, signed", 7, 1, true},
      {"version 6, unsigned", 6, 0, true},
  };
  RPC_ServerChannelOptions options;
  options.mutable_dependency_layer_option()->set_dependency_layer(3);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    internal::resetSecurityRegistriesForTest();
    rillet::RegisterTestSecurity("narv", {1, 2});
    readerFixture f;
    f.nc->security = "narv";
    f.call(1);
    frametest::capturedErrors().Take();
    f.open([&](rillet::fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(r.version) || s.serverHandshake("narv") ||
          s.exchangeOptions(r.version, 2)) {
        return;
      }
      (void)s.sendServerOptions(options.SerializeAsString(), r.level);
      (void)s.sendFrame(0, header(RPC_Request::REQUEST, 1), "after");
      s.awaitClose();
    });
    // The response was sent after the options, so its arrival shows that the reader has finished
    // with them and their effect can be checked at once.
    clientEvent ev = f.next(1);
    msgfree(ev.readReq.msg);
    EXPECT_EQ(f.wire->serverDependencyLayer, r.wantApplied ? 3 : 0);
    const auto unprotected = Contains("secure channel options from server unprotected");
    if (r.wantApplied) {
      EXPECT_THAT(frametest::capturedErrors().Take(), Not(unprotected));
    } else {
      EXPECT_THAT(frametest::capturedErrors().Take(), unprotected);
      EXPECT_THAT(errorsAtReaderLines().Take(), unprotected);
    }
    EXPECT_FALSE(f.nc->st);
  }
}

// A balancer that understands lame duck is told of entering and leaving it; one that does not sees
// the same changes as Down and Up.
TEST(BackendReaderTest, LameDuckAnnouncedAndEnded) {
  for (bool lameducker : {true, false}) {
    SCOPED_TRACE(lameducker);
    readerFixture f(lameducker);
    f.call(1);
    RPC_ServerChannelOptions enter, leave;
    enter.set_sequence_number(1);
    enter.mutable_lameduck_mode()->set_in_lameduck(true);
    leave.set_sequence_number(2);
    leave.mutable_lameduck_mode()->set_in_lameduck(false);
    // Holds back the second options frame until the first state has been checked; otherwise the
    // reader could leave lame duck before the test looks. The response after each options frame
    // signals that the frame was applied.
    std::latch resume(1);
    f.open([&](rillet::fakeSession& s) {
      if (!plainOpening(s, 5)) return;
      (void)s.sendServerOptions(enter.SerializeAsString());
      (void)s.sendFrame(0, header(RPC_Request::REQUEST, 1), "");
      resume.wait();
      (void)s.sendServerOptions(leave.SerializeAsString());
      (void)s.sendFrame(0, header(RPC_Request::REQUEST, 1), "");
      s.awaitClose();
    });
    const std::string a = f.server->address();
    clientEvent ev = f.next(1);
    msgfree(ev.readReq.msg);
    EXPECT_EQ(f.balancer->take(), lameducker ? (Events{"Up " + a, "EnterLameduck " + a}) : (Events{"Up " + a, "Down " + a}));
    EXPECT_EQ(f.built.cc->HealthWatcher().Err(), statusLameduck());
    resume.count_down();
    ev = f.next(1);
    msgfree(ev.readReq.msg);
    EXPECT_EQ(f.balancer->take(), lameducker ? Events{"ExitLameduck " + a} : Events{"Up " + a});
    EXPECT_FALSE(f.built.cc->HealthWatcher().Err());
  }
}

TEST(BackendReaderTest, SilentServerTimesOutThroughTheHealthChecker) {
  readerFixture f;
  // Must be taken before the clock advances. The fake clock stands still during the opening, so
  // this equals the last-read time that the error text reports.
  const core::Time start = f.clock.Get();  // the options arrive now: the last read
  f.call(1);
  RPC_ServerChannelOptions options;
  options.mutable_failure_detection_delay()->set_fdd(2);
  options.mutable_failure_detection_delay()->set_health_check_version(4);
  f.open([&](rillet::fakeSession& s) {
    // Does the opening by hand, since the server must answer the client's options frame with its
    // own, which carry the failure detection delay.
    if (!s.readRequest().ok() || s.sendUpgradeOK(5) || !s.readFrame(RPC_Request()).ok()) return;
    (void)s.sendServerOptions(options.SerializeAsString());
    s.awaitClose();  // health checks go unanswered
  });
  // Four steps of one second pass the 2 second delay with no frame read in between.
  for (int i = 0; i < 4; ++i) f.clock.Advance(1s);
  f.tasks.runNext();  // the time-out's close: a task of its own, off the timer task
  clientEvent ev = f.next(1);
  EXPECT_EQ(ev.kind, evError);
  EXPECT_EQ(ev.err.Message(), "RPC::UNREACHABLE: RPC connection timed out: FDD 2s, last read " + core::TimeText(start));
  EXPECT_EQ(f.nc->st, ev.err);
}

TEST(BackendReaderTest, ServerClosingTheSocketClosesAndRedials) {
  readerFixture f;
  f.call(1);
  f.open([](rillet::fakeSession& s) {
    if (plainOpening(s)) s.close();
  });
  clientEvent ev = f.next(1);
  EXPECT_EQ(ev.kind, evError);
  EXPECT_TRUE(rpcstatus::IsCode(ev.err, rpcstatus::Unreachable));
  // Joining waits until the reader has returned from closing the connection, so the balancer's
  // record and the queued tasks are complete when read below. The destructor then finds the thread
  // no longer joinable.
  f.reader.join();
  const std::string a = f.server->address();
  EXPECT_EQ(f.balancer->take(), (Events{"Up " + a, "Down " + a}));
  // The redial, then its dialer, which reaches the server again.
  f.server->serve([](rillet::fakeSession& s) {
    if (plainOpening(s)) s.awaitClose();
  });
  f.tasks.runNext();
  f.tasks.runNext();
  EXPECT_EQ(f.balancer->take(), Events{"Up " + a});
  // The fixture still holds the old connection, so the new one cannot share its address and the
  // comparison is reliable. The new connection's reader is not run; its task is dropped with the
  // queue.
  std::shared_ptr<netAddrConn> again = rillet::infoOf(*f.built.cc, a)->nc;
  ASSERT_NE(again, f.nc);
  EXPECT_NE(again->conn, nullptr);
}

TEST(BackendReaderTest, ReadFailureSwitchFailsOnlyTheTestMethod) {
  frametest::wire w = frametest::wirePair();
  // A bare connection without a channel is enough, because finishReadRPC uses just the wire
  // connection, the request and the call passed to it.
  netAddrConn nc;
  auto callFor = [](const char* service, const char* method) {
    auto c = std::unique_ptr<Call>(new Call(Call::ForClient(nullptr, core::Context::Background())));
    c->service = service;
    c->methodName = method;
    return c;
  };
  // Both calls have the same service and differ in method, so the second shows that a matching
  // service alone does not trigger the failure.
  auto echo = callFor("Test", "EchoSchedulingHash"), other = callFor("Test", "Echo");
  // The switch is shared by the whole process, so it has to be turned off again before the test
  // ends.
  testpoints::Bug30319439().store(true);
  for (Call* call : {echo.get(), other.get()}) {
    SCOPED_TRACE(call->methodName);
    const std::string frame = rillet::encodeFrame(0, header(RPC_Request::REQUEST, 1), "p", "", *w.sec);
    ASSERT_FALSE(w.peer->Write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}).second);
    RPC_Response h;
    readRPCReq req = startReadRPC(*w.c, &h);
    ASSERT_FALSE(req.err);
    auto [m, err] = nc.finishReadRPC(*w.c, req, call);
    // The message comes back even with an error, and the caller has to free it in both cases.
    ASSERT_NE(m, nullptr);
    if (call == echo.get()) {
      EXPECT_EQ(err.Message(), "fake finishReadRPC failure");
      EXPECT_EQ(m->hd.PayLen, 0);  // untouched
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(m->pay.text(), "p");
    }
    msgfree(m);
  }
  testpoints::Bug30319439().store(false);
  w.c->close();
}

// Responses race with calls being registered and removed. Each of the 400 is either delivered or
// dropped depending on timing, so the test checks the end state and not how many arrived.
TEST(BackendReaderTest, ResponsesWhileCallsComeAndGoConcurrent) {
  readerFixture f;
  // Lies outside the ids 1 to 6 that the threads use. This call stays registered throughout and
  // its response is sent last, so receiving it shows that the reader got through the others.
  constexpr uint64_t kLast = 1000;
  constexpr int kResponses = 400;
  f.call(kLast);
  f.open([&](rillet::fakeSession& s) {
    if (!plainOpening(s)) return;
    for (int i = 0; i < kResponses; ++i) {
      (void)s.sendFrame(0, header(RPC_Request::REQUEST, static_cast<uint64_t>(1 + i % 6)), "r");
    }
    (void)s.sendFrame(0, header(RPC_Request::REQUEST, kLast), "last");
    s.awaitClose();
  });
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<Call>> owned;
  std::vector<std::thread> callers;
  for (uint64_t t = 0; t < 3; ++t) {
    // Gives each thread two ids of its own: 1 and 2 for t = 0, 3 and 4 for t = 1, 5 and 6 for t =
    // 2. No id is registered by two threads at once.
    for (uint64_t id : {1 + 2 * t, 2 + 2 * t}) {
      owned.push_back(std::unique_ptr<Call>(new Call(Call::ForClient(nullptr, core::Context::Background()))));
      owned.back()->id = id;
      owned.back()->eventQueue = std::make_unique<eventQueue>();
    }
    // Plain pointers are taken because `owned` may reallocate as it grows, which moves the
    // unique_ptrs but not the calls they point to.
    Call* a = owned[owned.size() - 2].get();
    Call* b = owned.back().get();
    callers.emplace_back([&f, &done, a, b] {
      while (!done.load()) {
        for (Call* c : {a, b}) {
          f.nc->active.add(c->id, c);
          (void)f.nc->removeCall(c);
        }
        // Lets the reader in: on a loaded machine three callers that never
        // give up their time slices kept it waiting for the map for minutes.
        std::this_thread::yield();
      }
    });
  }
  clientEvent last = f.next(kLast);
  done.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(last.resp.id(), kLast);
  msgfree(last.readReq.msg);
  EXPECT_EQ(f.nc->ActiveCount(), 1);
  // Responses that reached a call while it was registered were never popped, so their queues are
  // emptied here, after the threads have been joined.
  for (const auto& c : owned) eventQueue::clear(c->eventQueue.get());
}

}  // namespace
}  // namespace rpc::readertest
