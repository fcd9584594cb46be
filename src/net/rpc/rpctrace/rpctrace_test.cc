// Trace records: payload summaries and their pool, the text form, the HTML
// prologue and title, opening and closing the entry, misuse without an entry,
// and the start-up hook.
#include "net/rpc/rpctrace/rpctrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "core/context.h"
#include "net/rpc/rpctrace/internal.h"
#include "net/rpc/rpctrace/test_entry.h"
#include "net/rpc/rpctrace/test_process.h"
#include "perftools/tracing/trace/trace.h"
#include "sample/sample.pb.h"
#include "util/status/status.h"

namespace rpctrace {
namespace {

using namespace testing_process;
using testing_entry::FakeEntry;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture for the tests that need the process up or an entry they can read back. A test starts its
// Trace through StartFake and then checks the returned FakeEntry for what reached it.
class RpctraceTest : public ::testing::Test {
 protected:
  // StartProcess does its work once per process, so both sinks are shared by all tests of the
  // fixture. Taking their records here throws away what an earlier test left, and a later Take()
  // then shows this test's records alone.
  void SetUp() override {
    StartProcess();
    Errors().Take();
    Infos().Take();
  }
  // Starts `t` on a fake entry, with `ctx`.
  FakeEntry& StartFake(Trace& t, const core::Context& ctx = core::Context::Background()) {
    // Each entry has its own heap allocation, so the returned reference stays valid when a later
    // call makes the vector grow.
    FakeEntry& entry = *entries_.emplace_back(std::make_unique<FakeEntry>());
    // The guard lives until StartFake returns, so Start has to be called inside this function to
    // be given the fake. The lambda also notes the family and method it was asked for.
    auto guard = internal::NewEntryOp().ScopedReplace([&entry](std::string_view family, std::string_view method) {
      entry.family = family;
      entry.method = method;
      return &entry;
    });
    t.Start(ctx, "fam", "Svc.Method");
    return entry;
  }

  // Owns the fakes for the whole test. A Trace local to the test body is destroyed before the
  // fixture, so its entry is still there when it goes.
  std::vector<std::unique_ptr<FakeEntry>> entries_;
};

// A valid encoding of sample.Parameter of exactly `size` bytes (at least 3):
// the string field with a two-byte length when needed.
std::string EncodingOf(size_t size, std::string* text = nullptr) {
  // The header is a tag byte plus the length varint. For 1024 it is 3, leaving 1021 characters: 1
  // + 2 + 1021. For 10 it is 2, leaving 8 characters: 1 + 1 + 8. A size below the header would
  // wrap around in the subtraction, as size_t is unsigned.
  const size_t header = size >= 130 ? 3 : 2;
  sample::Parameter p;
  p.set_string_value(std::string(size - header, 'a'));
  std::string wire = p.SerializeAsString();
  // The one-line text form that a summary shows when it kept these bytes and could parse them.
  if (text != nullptr) *text = "string_value: \"" + std::string(size - header, 'a') + "\"";
  return wire;
}

// Checks both sides of the limit, with the default of 1024 and with 10: a payload of exactly the
// limit is printed in full, one byte more leaves just the type name and the length.
TEST_F(RpctraceTest, PayloadSummaries) {
  std::string text1024;
  const std::string valid1024 = EncodingOf(1024, &text1024);
  ASSERT_EQ(valid1024.size(), 1024u);
  const std::string valid1025 = EncodingOf(1025);
  ASSERT_EQ(valid1025.size(), 1025u);
  std::string text10;
  const std::string valid10 = EncodingOf(10, &text10);
  const std::string valid11 = EncodingOf(11);
  // Each of these bytes has its continuation bit set, so the first tag never ends and parsing
  // fails. With a length of 3 they are within the limit, so they are kept and the failure shows
  // when the summary is rendered.
  const std::string bad = "\xff\xff\xff";

  // Pay and PayLen are set apart from each other. The last case claims 500 bytes but hands over
  // 10: 500 is within 1024, so the ten bytes are kept and print as usual. The views point into the
  // strings above, which outlive the loop.
  const struct {
    std::string name;
    std::string limit;
    std::optional<std::string_view> pay;
    int64_t payLen;
    std::string want;
  } kCases[] = {
      {"a payload of the limit is kept", "1024", valid1024, 1024, text1024},
      {"one byte more is not", "1024", valid1025, 1025, "sample.Parameter [1025 bytes]"},
      {"no bytes", "1024", std::nullopt, 7, "sample.Parameter [7 bytes]"},
      {"kept bytes that do not parse", "1024", bad, 3,
       "(bad proto: proto: cannot parse invalid wire-format data)"},
      {"limit lowered at run time", "10", valid11, 11, "sample.Parameter [11 bytes]"},
      {"lowered limit, payload of the limit", "10", valid10, 10, text10},
      {"a length beyond the bytes keeps only the bytes", "1024", valid10, 500, text10},
  };
  for (const auto& c : kCases) {
    // Set gives a value that tests true on failure, hence ASSERT_FALSE. The flag is process-wide
    // and takes effect for the next RecordPayload, with no restart.
    ASSERT_FALSE(flag::Set("rpc_max_proto_print_length", c.limit)) << c.name;
    Trace t;
    FakeEntry& entry = StartFake(t);
    Payload hd;
    hd.Pay = c.pay;
    hd.PayLen = c.payLen;
    t.RecordPayload(hd, sample::Parameter());
    // Start logs the record itself as event 0, so the summary is event 1.
    ASSERT_EQ(entry.logged.size(), 2u) << c.name;
    EXPECT_EQ(entry.logged[1].text(), c.want) << c.name;
    EXPECT_TRUE(entry.logged[1].sensitive) << c.name;
    EXPECT_EQ(entry.logged[1].text().find('\n'), std::string::npos) << c.name << ": one line";
    t.Finish(nullptr);
  }
  // The last cases left the limit at 10 or changed it on the way; later tests in this process
  // count on 1024.
  ASSERT_FALSE(flag::Set("rpc_max_proto_print_length", "1024"));
  EXPECT_TRUE(Errors().Take().empty());
}

// A summary filled again shows only its last payload: what a new summary
// filled with that payload shows, its kept length included.
TEST(PayloadSummaryTest, RefilledSummaryShowsWhatANewOneShows) {
  const std::string valid10 = EncodingOf(10);
  const struct {
    std::string name;
    std::optional<std::string_view> firstPay;
    int64_t firstLen;
    std::optional<std::string_view> pay;
    int64_t payLen;
  } kCases[] = {
      {"beyond the limit, then empty", std::nullopt, 5000, std::string_view(), 0},
      {"beyond the limit, then kept", std::nullopt, 5000, valid10, 10},
      {"kept, then beyond the limit", valid10, 10, std::nullopt, 7000},
      {"kept, then empty", valid10, 10, std::string_view(), 0},
  };
  // fill takes the limit as an argument, so this test depends on neither the flag nor the fixture.
  constexpr int64_t kLimit = 1024;
  for (const auto& c : kCases) {
    Payload first, second;
    first.Pay = c.firstPay;
    first.PayLen = c.firstLen;
    second.Pay = c.pay;
    second.PayLen = c.payLen;
    // The fresh summary is the yardstick. In the first case the refilled one has held a length of
    // 5000 without bytes, and must report 0 after the second fill; in the third it has held ten
    // bytes, and must report none of them.
    internal::payload refilled, fresh;
    refilled.fill(first, sample::Parameter(), kLimit);
    refilled.fill(second, sample::Parameter(), kLimit);
    fresh.fill(second, sample::Parameter(), kLimit);
    EXPECT_EQ(refilled.String(), fresh.String()) << c.name;
    EXPECT_EQ(refilled.length(), fresh.length()) << c.name;
    EXPECT_EQ(refilled.rawLength(), fresh.rawLength()) << c.name;
  }
}

// A type built in a pool of its own is printed through its own factory.
TEST_F(RpctraceTest, PayloadOfATypeOutsideTheGeneratedPool) {
  // Copying the file into a separate pool gives a second descriptor with the same full name but
  // another address, so it is not the one the generated class uses.
  google::protobuf::FileDescriptorProto file;
  sample::Parameter::descriptor()->file()->CopyTo(&file);
  google::protobuf::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const google::protobuf::Descriptor* type = pool.FindMessageTypeByName("sample.Parameter");
  ASSERT_NE(type, nullptr);
  // Declared after the pool, so it is destroyed first; its prototypes refer to descriptors in that
  // pool, and messages made from them must not outlive the factory.
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::string text10;
  const std::string valid10 = EncodingOf(10, &text10);
  // Both cases pass the same ten bytes. A length of 10 makes the summary parse them with the
  // dynamic type, while 2000 is over the limit of 1024 and leaves the name and length.
  const std::pair<int64_t, std::string> kCases[] = {{10, text10}, {2000, "sample.Parameter [2000 bytes]"}};
  for (const auto& [payLen, want] : kCases) {
    Trace t;
    FakeEntry& entry = StartFake(t);
    Payload hd;
    hd.Pay = valid10;
    hd.PayLen = payLen;
    {
      // The caller's message need not outlive the summary.
      std::unique_ptr<google::protobuf::Message> message(factory.GetPrototype(type)->New());
      t.RecordPayload(hd, *message);
    }
    ASSERT_EQ(entry.logged.size(), 2u) << payLen;
    // The text is rendered here, after the message given to RecordPayload has been destroyed, so a
    // summary that held on to that message would read freed memory.
    EXPECT_EQ(entry.logged[1].text(), want) << payLen;
    t.Finish(nullptr);
  }
}

TEST_F(RpctraceTest, PayloadTypesOfGeneratedAndDynamicClasses) {
  // Dynamic messages share one class among their types, also for types of
  // the generated pool: each summary names its own message's type.
  google::protobuf::DynamicMessageFactory factory;
  // The factory owns its prototypes: they are not deleted here and stay valid as long as it does.
  const google::protobuf::Message* dynParameter = factory.GetPrototype(sample::Parameter::descriptor());
  const google::protobuf::Message* dynFile =
      factory.GetPrototype(google::protobuf::FileDescriptorProto::descriptor());
  ASSERT_NE(dynParameter, nullptr);
  ASSERT_NE(dynFile, nullptr);
  const sample::Parameter genParameter;
  const google::protobuf::FileDescriptorProto genFile;
  // The order matters. dynFile comes right after dynParameter, which has the same C++ class, and
  // each type returns after another one. A type name remembered by class instead of by descriptor
  // would give a wrong text in this sequence.
  const std::pair<const google::protobuf::Message*, std::string> kCases[] = {
      {&genParameter, "sample.Parameter"},
      {dynParameter, "sample.Parameter"},
      {dynFile, "google.protobuf.FileDescriptorProto"},
      {&genFile, "google.protobuf.FileDescriptorProto"},
      {dynParameter, "sample.Parameter"},
      {&genParameter, "sample.Parameter"},
      {dynFile, "google.protobuf.FileDescriptorProto"},
  };
  Trace t;
  FakeEntry& entry = StartFake(t);
  Payload hd;
  hd.PayLen = 2000;  // not kept: the text is the type's name and the length
  for (const auto& [message, name] : kCases) t.RecordPayload(hd, *message);
  std::vector<std::string> want;
  for (const auto& c : kCases) want.push_back(c.second + " [2000 bytes]");
  // All seven texts are rendered after the last record, so each summary must have kept its own
  // type rather than share the latest one.
  std::vector<std::string> got = entry.texts();
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());  // the record itself
  EXPECT_EQ(got, want);
  t.Finish(nullptr);
}

// Uses a real entry, since folding and recycling happen there and FakeEntry does neither. The
// replaced operation just passes the call on and notes the pointer.
TEST_F(RpctraceTest, DroppedSummariesReturnToThePool) {
  requestz::Trace* entry = nullptr;
  auto guard = internal::NewEntryOp().ScopedReplace([&](std::string_view family, std::string_view method) {
    entry = internal::NewEntryOp().real()(family, method);
    return entry;
  });
  Trace t;
  t.Start(core::Context::Background(), "pooltest", "Svc.Pool");
  ASSERT_NE(entry, nullptr);
  const std::string bytes = EncodingOf(1024);
  Payload hd;
  hd.Pay = bytes;
  hd.PayLen = 1024;
  // The record and nine summaries fill the entry's ten events.
  for (int i = 0; i < 9; ++i) t.RecordPayload(hd, sample::Parameter());
  std::vector<requestz::Event> full = entry->Events();
  ASSERT_EQ(full.size(), static_cast<size_t>(requestz::MaxEventsPerTrace));
  // Gives null for an event that is not a summary, such as the record at index 0.
  auto summary = [](const requestz::Event& e) { return std::dynamic_pointer_cast<internal::payload>(e.What); };
  // The next one makes the entry fold two middle events (both summaries).
  const std::shared_ptr<internal::payload> first = summary(full[4]), second = summary(full[5]);
  ASSERT_TRUE(first && second);
  // Lets go of the snapshot's shared pointers to the ten events. The two held in first and second
  // are enough to watch what becomes of the folded summaries.
  full.clear();
  t.RecordPayload(hd, sample::Parameter());
  for (const auto& s : {first, second}) {
    // A recycled summary is emptied but keeps its allocation, so that the next fill of similar
    // size need not allocate again.
    EXPECT_EQ(s->rawLength(), 0u);
    EXPECT_EQ(s->length(), 0);
    EXPECT_GE(s->rawCapacity(), internal::kMinPayloadBuffer) << "the buffer is kept";
  }
  // The next summary is the last one pooled, with its buffer.
  const size_t capacity = second->rawCapacity();
  t.RecordPayload(hd, sample::Parameter());
  const std::vector<requestz::Event> events = entry->Events();
  // The pool gives back the latest summary first: second was folded after first, so it is the one
  // reused here. Comparing pointers shows that it is the same object.
  EXPECT_EQ(summary(events.back()), second);
  EXPECT_EQ(second->rawLength(), 1024u);
  // The buffer held 1024 bytes before, so refilling it with 1024 must not make it grow.
  EXPECT_EQ(second->rawCapacity(), capacity);
  // A cleared summary shows as a new one; refilled with a payload that is not
  // kept, it shows the length and none of the bytes it held before.
  EXPECT_EQ(first->String(), "<nil> [0 bytes]");
  Payload large;
  large.Pay = EncodingOf(2000);
  large.PayLen = 2000;
  t.RecordPayload(large, sample::Parameter());
  const std::shared_ptr<internal::payload> reused = summary(entry->Events().back());
  ASSERT_TRUE(reused);
  EXPECT_GE(reused->rawCapacity(), internal::kMinPayloadBuffer) << "a pooled summary";
  EXPECT_EQ(reused->rawLength(), 0u);
  EXPECT_EQ(reused->String(), "sample.Parameter [2000 bytes]");
  t.Finish(nullptr);
}

// An entry also logs payloads that are not summaries, the record itself for one, so its recycler
// must accept them and leave them out of the pool.
TEST(PayloadRecyclerTest, IgnoresOtherValues) {
  class Text final : public requestz::Payload {
   public:
    std::string String() const override { return "x"; }
  };
  const auto pooled = internal::newPayload();
  internal::payloadRecycler(std::make_shared<Text>());
  internal::payloadRecycler(pooled);
  EXPECT_EQ(internal::newPayload(), pooled) << "only the summary went into the pool";
}

TEST(PayloadPoolTest, SummariesOfAnEndedThreadGoToTheSharedPool) {
  // A thread pools a summary and ends; a new thread, whose own pool is empty,
  // takes that summary from the shared pool.
  std::shared_ptr<internal::payload> pooled;
  // The join makes sure that the first thread has ended, its thread-local cleanup included, before
  // the second one asks for a summary.
  std::thread([&] {
    pooled = internal::newPayload();
    internal::freePayload(pooled);
  }).join();
  std::shared_ptr<internal::payload> taken;
  std::thread([&] { taken = internal::newPayload(); }).join();
  // pooled still holds a reference, so the object cannot have been freed and its address reused:
  // equal pointers mean the same summary.
  EXPECT_EQ(taken, pooled);
}

TEST_F(RpctraceTest, ConcurrentRecordingRecyclingAndShowing) {
  // Two calls record summaries into full entries (so summaries are recycled
  // and reused) while a third thread shows every event of both. Each shown
  // summary is a whole one: the kept message or a cleared summary.
  std::vector<requestz::Trace*> entries;
  // Guards the list while entries are added. Both Starts run before the threads are created and
  // nothing is added later, so the shower reads the list without the lock.
  std::mutex entriesMu;
  auto guard = internal::NewEntryOp().ScopedReplace([&](std::string_view family, std::string_view method) {
    requestz::Trace* entry = internal::NewEntryOp().real()(family, method);
    std::lock_guard lock(entriesMu);
    entries.push_back(entry);
    return entry;
  });
  std::string text;
  const std::string bytes = EncodingOf(200, &text);
  Payload hd;
  hd.Pay = bytes;
  hd.PayLen = 200;
  Trace a, b;
  a.Start(core::Context::Background(), "concurrent", "Svc.A");
  b.Start(core::Context::Background(), "concurrent", "Svc.B");
  ASSERT_EQ(entries.size(), 2u);
  constexpr int kRecords = 300;
  constexpr int kShows = 100;
  // Three parties: the shower and two recorders. None goes on until all have arrived, so that
  // showing and recording overlap.
  std::latch start(3);
  // Written by the shower alone and read after it is joined, so it needs no lock.
  std::vector<std::string> bad;
  std::thread shower([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kShows; ++i) {
      for (requestz::Trace* entry : entries) {
        for (const requestz::Event& e : entry->Events()) {
          if (std::dynamic_pointer_cast<internal::payload>(e.What) == nullptr) continue;
          // The event is a snapshot, and its summary may be recycled between Events() and this
          // call. It then shows the cleared text, or, once refilled, the same text as before,
          // because both recorders use the same payload. Anything else is a summary seen half
          // written.
          const std::string shown = e.What->String();
          if (shown != text && shown != "<nil> [0 bytes]") bad.push_back(shown);
        }
      }
    }
  });
  auto record = [&](Trace& t) {
    start.arrive_and_wait();
    for (int i = 0; i < kRecords; ++i) t.RecordPayload(hd, sample::Parameter());
  };
  std::thread recorderA(record, std::ref(a));
  std::thread recorderB(record, std::ref(b));
  // All threads are joined before Finish: the recorders use a and b by reference, and the shower
  // reads the entries through plain pointers.
  recorderA.join();
  recorderB.join();
  shower.join();
  a.Finish(nullptr);
  b.Finish(nullptr);
  EXPECT_THAT(bad, testing::IsEmpty());
}

// A record with every fact set, for one side.
void SetFacts(Trace& t, bool client, core::Duration deadline) {
  // Setting client info is what turns the text from "from" to "to" and adds fail_fast, so the
  // server side must leave it out altogether.
  if (client) t.SetClientInfo({.FailFast = true});
  t.SetLifetime({.Deadline = deadline});
  t.SetAuth({.Security = "ssl", .PrivacyBoosted = client});
  Network n;
  n.RemoteAddr = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("1.2.3.4"), 80);
  n.Protocol = "tcp";
  // The expected texts show this class as AF1 where a new record shows BE1, which tells whether
  // the network's value was taken over.
  n.QOS = netqos::Class(0x20);
  n.Peer.User = "alice";
  n.Peer.SecurityRealm = "realm";
  // The cell, job and task below are set for both sides but are printed just when this is true.
  // The server case expects them to be missing.
  n.Peer.IsPellarJob = client;
  n.Peer.PellarCell = "xy";
  n.Peer.Job = "backend";
  n.Peer.Task = 3;
  t.SetNetwork(n);
}

TEST(TextFormTest, PiecesInOrder) {
  // Deadlines print in seconds with two decimals, 1500 ms as 1.50s, and zero prints as none. No
  // Start is needed, as the text comes from the record's own facts.
  const struct {
    std::string name;
    bool client;
    core::Duration deadline;
    std::string want;
  } kCases[] = {
      {"client", true, std::chrono::milliseconds(1500),
       "RPC: to 1.2.3.4:80 deadline:1.50s fail_fast:true security:ssl user:alice security_realm:realm cell:xy "
       "job:backend task_id:3 vtos[AF1] (privacy boosted)"},
      {"server", false, std::chrono::milliseconds(1500),
       "RPC: from 1.2.3.4:80 deadline:1.50s security:ssl user:alice security_realm:realm vtos[AF1]"},
      {"no deadline", false, core::Duration(0),
       "RPC: from 1.2.3.4:80 deadline:none security:ssl user:alice security_realm:realm vtos[AF1]"},
  };
  for (const auto& c : kCases) {
    Trace t;
    SetFacts(t, c.client, c.deadline);
    EXPECT_EQ(t.String(), c.want) << c.name;
  }
  EXPECT_EQ(Trace().String(), "RPC: deadline:none security: user: security_realm: vtos[BE1]") << "a new record";
}

TEST_F(RpctraceTest, Prologue) {
  // Common end of the client cases. The user "<b>" must come out escaped, while the line breaks
  // around it are real markup.
  const std::string tail =
      "<br><br>deadline:none fail_fast:false security:tls user:&lt;b&gt; security_realm:<br> vtos[BE1] ";
  // The link target depends on the peer: a tcp address links to itself, a unix socket gets a link
  // only with a monitor set, and the sidecar's socket links to the monitor, mon:9. A server shows
  // no link. Without a remote address one break goes too: substr(4) cuts the first "<br>" off the
  // tail.
  const struct {
    std::string name;
    bool client;
    netaddr::Addr remote;
    std::string protocol, envmon, want;
  } kCases[] = {
      {"client over tcp", true, netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("1.2.3.4"), 80), "tcp", "",
       "RPC:<br><br>to <a href=\"http://1.2.3.4:80/requestz?rid=77\">1.2.3.4:80</a>" + tail},
      {"client over unix", true, netaddr::Addr::Unix("unix", "/tmp/other"), "unix", "",
       "RPC:<br><br>to /tmp/other" + tail},
      {"client over unix with a monitor", true, netaddr::Addr::Unix("unix", "/tmp/other"), "unix", "mon:9",
       "RPC:<br><br>to <a href=\"http:///tmp/other/requestz?rid=77\">/tmp/other</a>" + tail},
      {"client of the sidecar", true, netaddr::Addr::Unix("unix", SidecarSocket()), "unix", "mon:9",
       "RPC:<br><br>to <a href=\"http://mon:9/requestz?rid=77\">" + SidecarSocket() + "</a>" + tail},
      {"server", false, netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("1.2.3.4"), 80), "tcp", "mon:9",
       "RPC:<br><br>from 1.2.3.4:80<br><br>deadline:none  security:tls user:&lt;b&gt; security_realm:<br> "
       "vtos[BE1] "},
      {"no remote address", true, netaddr::Addr(), "tcp", "", "RPC:<br>" + tail.substr(4)},
  };
  for (const auto& c : kCases) {
    EnvmonURL = c.envmon;
    Trace t;
    if (c.client) t.SetClientInfo({});
    t.SetAuth({.Security = "tls"});
    Network n;
    n.RemoteAddr = c.remote;
    n.Protocol = c.protocol;
    n.Peer.User = "<b>";
    t.SetNetwork(n);
    // The context holds a pointer to this span, so it must live through Start. Its ID becomes the
    // rid=77 of the links.
    trace::Span span;
    span.ID = 77;
    // The facts are set before Start here, so this also checks that Start adds the span's
    // identifiers without resetting them.
    FakeEntry& entry = StartFake(t, core::WithValue(core::Context::Background(), tracekey::Key(), &span));
    EXPECT_EQ(t.HTML(), c.want) << c.name;
    EXPECT_EQ(entry.logged[0].what->String(), t.String()) << c.name;
    t.Finish(nullptr);
  }
  // EnvmonURL is a global, and the start-up hook test expects it to be empty.
  EnvmonURL.clear();
}

TEST(TitleTest, IdentifiersAndParentLink) {
  // Identifiers are padded to 16 hex digits. A parent of 0 is plain text; any other becomes a link
  // whose rid is decimal, so 255 is linked as rid=255 but shown as ff.
  EXPECT_EQ((Title{1, 2, 0}.HTML()),
            " (trace_id: 0000000000000001 span_id: 0000000000000002 parent_span_id: 0000000000000000)");
  EXPECT_EQ((Title{0xabc, 0, 255}.HTML()),
            " (trace_id: 0000000000000abc span_id: 0000000000000000 parent_span_id: "
            "<a href=\"/requestz?rid=255&exp=1\">00000000000000ff</a>)");
}

TEST_F(RpctraceTest, StartTitlesTheEntryWithTheSpan) {
  // The mask decides just the trace ID that the entry is given: 5 when traced, 0 when not, with
  // span ID 6 in both cases. Without a span SetDravelInfo is not called at all.
  const struct {
    std::string name;
    bool hasSpan;
    trace::Mask mask;
    std::vector<std::pair<uint64_t, uint64_t>> dravel;
  } kCases[] = {
      {"traced span", true, trace::MaskRPCTracingOn, {{5, 6}}},
      {"untraced span", true, 0, {{0, 6}}},
      {"no span", false, 0, {}},
  };
  for (const auto& c : kCases) {
    trace::Span span;
    span.TraceID = 5;
    span.ID = 6;
    span.ParentID = 7;
    span.Mask = c.mask;
    core::Context ctx = c.hasSpan ? core::WithValue(core::Context::Background(), tracekey::Key(), &span)
                                  : core::Context::Background();
    Trace t;
    FakeEntry& entry = StartFake(t, ctx);
    EXPECT_EQ(entry.family, "fam");
    EXPECT_EQ(entry.method, "Svc.Method");
    EXPECT_EQ(entry.dravel, c.dravel) << c.name;
    EXPECT_TRUE(entry.recycler) << c.name;
    if (c.hasSpan) {
      ASSERT_NE(entry.title, nullptr) << c.name;
      // The title and the facts carry trace ID 5 for the untraced span too, unlike the info passed
      // to SetDravelInfo.
      EXPECT_EQ(entry.title->HTML(), (Title{5, 6, 7}.HTML())) << c.name;
      EXPECT_EQ(t.facts().spanID, 6u);
      EXPECT_EQ(t.facts().traceID, 5u);
      EXPECT_EQ(t.facts().parentID, 7u);
    } else {
      EXPECT_EQ(entry.title, nullptr) << c.name;
      EXPECT_EQ(t.facts().spanID, 0u);
      EXPECT_EQ(t.facts().traceID, 0u);
    }
    // The first event is the record itself, rendered when shown.
    ASSERT_EQ(entry.logged.size(), 1u);
    EXPECT_FALSE(entry.logged[0].sensitive);
    EXPECT_EQ(entry.logged[0].text(), "RPC: deadline:none security: user: security_realm: vtos[BE1]");
    // Changing the record after Start changes the text of the event already logged: the entry
    // refers to the live record, not to a copy of its text.
    t.SetLifetime({.Deadline = std::chrono::seconds(2)});
    EXPECT_EQ(entry.logged[0].text(), "RPC: deadline:2.00s security: user: security_realm: vtos[BE1]");
    EXPECT_NE(dynamic_cast<const requestz::HTMLProducer*>(entry.logged[0].what.get()), nullptr);
    t.Finish(nullptr);
  }
}

TEST_F(RpctraceTest, EventsBetweenStartAndFinish) {
  Trace t;
  FakeEntry& entry = StartFake(t);
  t.Printf("sent %d of %s", 3, "x");
  class Text final : public requestz::Payload {
   public:
    std::string String() const override { return "lazy"; }
  };
  t.LazyLog(std::make_shared<Text>(), true);
  t.LazyLog(std::make_shared<Text>(), false);
  // The record itself, the Printf and the two LazyLog calls, in that order. The sensitive mark
  // must pass through unchanged both ways.
  ASSERT_EQ(entry.logged.size(), 4u);
  EXPECT_EQ(entry.logged[1].text(), "sent 3 of x");
  EXPECT_EQ(entry.logged[2].text(), "lazy");
  EXPECT_TRUE(entry.logged[2].sensitive);
  EXPECT_FALSE(entry.logged[3].sensitive);
  t.Finish(nullptr);
  EXPECT_EQ(entry.texts().back(), "RPC: [<nil>]");
  EXPECT_FALSE(entry.error);
  EXPECT_EQ(entry.finished, 1);
}

TEST_F(RpctraceTest, FinishMarksErrorsOnlyForANonZeroCode) {
  const status::Status ok;
  const status::Status notFound = status::New(5, "gone");
  // A null status and a status with code 0 differ in their text, but neither marks the entry as
  // failed; code 5 does.
  const struct {
    std::string name;
    const status::Status* st;
    std::string text;
    bool error;
  } kCases[] = {
      {"absent", nullptr, "RPC: [<nil>]", false},
      {"code 0", &ok, "RPC: [OK]", false},
      {"code 5", &notFound, "RPC: [generic::not_found: gone]", true},
  };
  for (const auto& c : kCases) {
    Trace t;
    FakeEntry& entry = StartFake(t);
    t.Finish(c.st);
    EXPECT_EQ(entry.texts().back(), c.text) << c.name;
    EXPECT_EQ(entry.error, c.error) << c.name;
    EXPECT_EQ(entry.finished, 1) << c.name;
  }
}

TEST_F(RpctraceTest, OperationsWithoutAnEntryOnlyLog) {
  Trace t;
  FakeEntry& entry = StartFake(t);
  t.Finish(nullptr);
  // Finish has detached the trace from its entry, so this count must stay the same through the
  // calls below.
  const size_t events = entry.logged.size();
  Payload hd;
  t.RecordPayload(hd, sample::Parameter());
  // A null payload is fine here, as without an entry the call ends at the log message.
  t.LazyLog(nullptr, false);
  t.Printf("x %d", 1);
  t.Finish(nullptr);
  EXPECT_EQ(entry.logged.size(), events);
  EXPECT_EQ(entry.finished, 1);
  // RecordPayload complains at error severity, the other three at info. The expected file is this
  // one: the messages are attributed to the caller, not to the library.
  EXPECT_THAT(Errors().Take(), ElementsAre(Record{__FILE__, "BUG: RecordPayload with no trace"}));
  EXPECT_THAT(Infos().Take(), ElementsAre(Record{__FILE__, "BUG: LazyLog with no trace"},
                                          Record{__FILE__, "BUG: Printf with no trace"},
                                          Record{__FILE__, "BUG: Finish with no trace"}));

  // A trace that was never started behaves like a finished one. The Take() calls above emptied the
  // sink, so one record is expected.
  Trace never;
  never.Printf("before start");
  EXPECT_THAT(Infos().Take(), ElementsAre(Record{__FILE__, "BUG: Printf with no trace"}));
}

// StartProcess unsets the task's environment variables before the hook runs, which is why no
// monitor address is found. The limit in force must match the flag's default, so tests that change
// the flag have to set it back.
TEST_F(RpctraceTest, HookLeavesTheMonitorEmptyOutsideAClusterTask) {
  EXPECT_EQ(EnvmonURL, "");
  flag::Flag* f = flag::Lookup("rpc_max_proto_print_length");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "1024");
  EXPECT_EQ(f->usage, "Only log the RPC arguments if the serialized protobuf is smaller than this number of bytes.");
  EXPECT_EQ(maxRequestzPayload.load(), 1024);
}

}  // namespace
}  // namespace rpctrace
