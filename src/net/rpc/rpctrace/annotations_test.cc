// Span annotations of a call: the flags word and address split, the
// information message of each operation and side with its text and channel,
// the sampling kinds that keep them, and the invalid-span lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "net/base/qos.pb.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/internal.h"
#include "net/rpc/rpctrace/test_process.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "perftools/tracing/trace/trace.h"
#include "util/status/status.h"

namespace rpctrace {
namespace {

using namespace testing_process;
using ::testing::ElementsAre;
using perftools::tracing::RPCClientRequestInfo;
using perftools::tracing::RPCClientResponseInfo;
using perftools::tracing::RPCServerRequestInfo;
using perftools::tracing::RPCServerResponseInfo;
using perftools::tracing::RPCStreamingResponseInfo;

// Channel numbers written out as literals, so renumbering a channel in the proto makes these tests
// fail.
constexpr trace::Chan kText = 0, kRPC = 1, kEvent = 4;

// One annotation of a span: its channel and its text, or the message set its
// filler writes.
struct Annotation {
  // Only one of `text` and `set` is filled, depending on what the span stored. A message entry
  // therefore has an empty text.
  trace::Chan channel;
  std::string text;
  proto2::bridge::MessageSet set;
};

// Entries come out grouped by channel, in the order of the span's map. The tests rely on channel 0
// coming before channel 1 when they take got[0] as the text and got[1] as the message.
std::vector<Annotation> AnnotationsOf(trace::Span& span) {
  std::vector<Annotation> out;
  // Held while the fillers run, so a filler must not take this lock itself. Those of the payload
  // annotations only write to the set they are given.
  std::lock_guard lock(span.mu_);
  for (const auto& [channel, list] : span.annotation_) {
    for (const trace::Span::Annotation& a : list) {
      Annotation got{channel, "", {}};
      if (const auto* text = std::get_if<std::string>(&a.value)) got.text = *text;
      // Running the filler here, after the logging call has returned, also checks that it kept its
      // message alive.
      if (const auto* fill = std::get_if<trace::Filler>(&a.value)) (*fill)(got.set);
      out.push_back(std::move(got));
    }
  }
  return out;
}

// The 16-byte form of an IPv4 address.
std::string Mapped(std::string_view v4) { return std::string(10, '\0') + "\xff\xff" + std::string(v4); }

// The parse result is dereferenced unchecked, so `ip` must be a valid address literal.
netaddr::Addr Tcp(const char* ip, int port) { return netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse(ip), port); }

// 100.5 seconds after the epoch. The half second shows whether the fraction survives the
// conversion to double.
const core::Time kStart = core::Time(std::chrono::milliseconds(100'500));

// Starts the process state and gives each test a fresh span that is normally traced. Tests that
// loop over cases make their own span instead, so that annotations do not add up across cases.
class AnnotationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartProcess();
    // Discards lines logged so far, so that a test that reads the errors sees only its own.
    Errors().Take();
    span_.ID = 9;
    span_.TraceID = 8;
    span_.Mask = trace::MaskRPCTracingOn;
  }
  // The context holds a pointer to `span_`, so it must not be used after the fixture is gone.
  core::Context Ctx() { return core::WithValue(core::Context::Background(), tracekey::Key(), &span_); }

  trace::Span span_;
};

// Checks each format and option alone, then together. Formats 5 and -1 lie just outside or below
// the tables and must give no bit.
TEST(FlagsWordTest, Bits) {
  const struct {
    FlagsData flags;
    int32_t want;
  } kCases[] = {
      {{.RequestCompressionFormat = 1}, 1},     {{.RequestCompressionFormat = 2}, 32},
      {{.RequestCompressionFormat = 3}, 256},   {{.RequestCompressionFormat = 4}, 1024},
      {{.ResponseCompressionFormat = 1}, 16},   {{.ResponseCompressionFormat = 2}, 64},
      {{.ResponseCompressionFormat = 3}, 512},  {{.ResponseCompressionFormat = 4}, 2048},
      {{.RequestCompressionFormat = 5}, 0},     {{.ResponseCompressionFormat = 5}, 0},
      {{.RequestCompressionFormat = -1}, 0},    {{.FailFast = true}, 8},
      {{.SuppressDups = true}, 2},              {{.Streaming = true}, 4},
      {{.RequestCompressionFormat = 4, .ResponseCompressionFormat = 2, .FailFast = true, .Streaming = true,
        .SuppressDups = true},
       1024 | 64 | 8 | 4 | 2},
  };
  // The message prints only the two formats; a failing row with booleans shows as 0 0.
  for (const auto& c : kCases) {
    EXPECT_EQ(internal::flagsWord(c.flags), c.want)
        << c.flags.RequestCompressionFormat << " " << c.flags.ResponseCompressionFormat;
  }
}

// Covers the conversions without a span. Encryption alone must stay at level 1, and the address
// cases run from IPv4 in both stored forms to addresses that have neither IP nor port.
TEST(ConversionsTest, SecurityLevelSecondsAndAddresses) {
  EXPECT_EQ(internal::securityLevel({.Encrypted = true, .Signed = true}), 3);
  EXPECT_EQ(internal::securityLevel({.Signed = true}), 2);
  EXPECT_EQ(internal::securityLevel({.Encrypted = true}), 1);
  EXPECT_EQ(internal::securityLevel({}), 1);
  EXPECT_DOUBLE_EQ(internal::secondsOf(std::chrono::milliseconds(2500)), 2.5);
  EXPECT_DOUBLE_EQ(internal::secondsOf(kStart), 100.5);

  // An IPv6 address has no `ip4`, and its 16 bytes must come through unchanged as `ip46`.
  const std::string v6 = ipaddress::IP::Parse("2001:db8::1")->bytes();
  const struct {
    std::string name;
    netaddr::Addr addr;
    std::optional<int32_t> ip4;
    std::optional<std::string> ip46;
    std::optional<int32_t> port;
  } kCases[] = {
      {"tcp, IPv4-mapped", Tcp("1.2.3.4", 80), 0x04030201, Mapped("\x01\x02\x03\x04"), 80},
      {"udp, four bytes", netaddr::Addr::Internet("udp", ipaddress::IP(std::string("\xc0\xa8\x00\x01", 4)), 53),
       static_cast<int32_t>(0x0100a8c0), Mapped(std::string("\xc0\xa8\x00\x01", 4)), 53},
      {"tcp6", netaddr::Addr::Internet("tcp6", *ipaddress::IP::Parse("2001:db8::1"), 443), std::nullopt, v6, 443},
      {"unix", netaddr::Addr::Unix("unix", "/tmp/sock"), std::nullopt, std::nullopt, std::nullopt},
      {"none", netaddr::Addr(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    const internal::ipPortFields f = internal::ipPort(c.addr);
    EXPECT_EQ(f.ip4, c.ip4) << c.name;
    EXPECT_EQ(f.ip46, c.ip46) << c.name;
    EXPECT_EQ(f.port, c.port) << c.name;
  }
}

TEST_F(AnnotationsTest, ClientRequest) {
  Trace t;
  // Makes the record a client's. A Trace without this call logs the server messages, which the
  // server tests rely on.
  t.SetClientInfo({});
  t.SetAuth({.Signed = true});
  t.SetLifetime({.Start = kStart});
  t.SetNetwork({.RemoteAddr = Tcp("1.2.3.4", 80), .Protocol = "tcp"});
  t.DravelRequestPayload(Ctx(), {.PayLen = 10, .WireLen = 20},
                         {.RequestCompressionFormat = 2, .ResponseCompressionFormat = 4});
  const std::vector<Annotation> got = AnnotationsOf(span_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].channel, kText);
  // Compared with String() called after the logging, which works because annotating does not
  // change the record.
  EXPECT_EQ(got[0].text, t.String());
  EXPECT_EQ(got[1].channel, kRPC);
  ASSERT_TRUE(got[1].set.HasExtension(RPCClientRequestInfo::message_set_extension));
  // Refers into `got`, which must stay alive while `info` is used.
  const RPCClientRequestInfo& info = got[1].set.GetExtension(RPCClientRequestInfo::message_set_extension);
  EXPECT_EQ(info.size_bytes_wire(), 20);
  EXPECT_EQ(info.size_bytes_app(), 10);
  EXPECT_EQ(info.security_level(), 2);
  EXPECT_EQ(info.server_ip(), 0x04030201);
  EXPECT_EQ(info.server_ip46(), Mapped("\x01\x02\x03\x04"));
  EXPECT_EQ(info.server_port(), 80);
  EXPECT_DOUBLE_EQ(info.enqueue_time(), 100.5);
  // No deadline was given, so the field must be absent and not 0.
  EXPECT_FALSE(info.has_deadline());
  // Request format 2 gives 32 and response format 4 gives 2048.
  EXPECT_EQ(info.flags(), 32 | 2048);
  EXPECT_FALSE(info.has_client_port());
}

TEST_F(AnnotationsTest, ServerRequest) {
  Trace t;
  t.SetAuth({.Encrypted = true, .Signed = true});
  t.SetLifetime({.Start = kStart, .Deadline = std::chrono::milliseconds(2500)});
  t.SetNetwork({.LocalAddr = Tcp("9.9.9.9", 443), .RemoteAddr = Tcp("5.6.7.8", 1234), .QOS = netqos::Class(0x20)});
  t.DravelRequestPayload(Ctx(), {.PayLen = 1, .WireLen = 2}, {});
  const std::vector<Annotation> got = AnnotationsOf(span_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, t.String());
  EXPECT_EQ(got[1].channel, kRPC);
  const RPCServerRequestInfo& info = got[1].set.GetExtension(RPCServerRequestInfo::message_set_extension);
  EXPECT_EQ(info.size_bytes_wire(), 2);
  EXPECT_EQ(info.size_bytes_app(), 1);
  EXPECT_EQ(info.security_level(), 3);
  EXPECT_EQ(info.client_ip(), 0x08070605);
  EXPECT_EQ(info.client_ip46(), Mapped("\x05\x06\x07\x08"));
  EXPECT_EQ(info.client_port(), 1234);
  EXPECT_EQ(info.server_port(), 443);
  // The deadline is a duration, 2500 ms, so it reads 2.5 and is not added to the start time.
  EXPECT_DOUBLE_EQ(info.deadline(), 2.5);
  EXPECT_DOUBLE_EQ(info.server_receive_time(), 100.5);
  EXPECT_EQ(info.rcvd_traffic_class(), net_base::qos::AF1);
}

// The status is recorded as its legacy value: 0 for a null status, 2 for a deadline in the RPC
// space, and 6 for a status of another space, where its own code 5 does not show through.
TEST_F(AnnotationsTest, ClientResponseStatus) {
  const status::Status deadline = rpcstatus::New(rpcstatus::DeadlineExceeded, "late");
  const status::Status other = status::New(5, "gone");
  const struct {
    std::string name;
    const status::Status* st;
    int32_t want;
  } kCases[] = {
      {"no status", nullptr, 0},
      {"RPC-space deadline exceeded", &deadline, 2},
      {"another space", &other, 6},
  };
  for (const auto& c : kCases) {
    trace::Span span;
    span.Mask = trace::MaskRPCTracingOn;
    Trace t;
    t.SetClientInfo({});
    t.SetLifetime({.ServerStart = kStart, .ServerElapsed = std::chrono::milliseconds(250)});
    t.SetNetwork({.QOS = netqos::Class(0x20)});
    t.DravelResponsePayload(core::WithValue(core::Context::Background(), tracekey::Key(), &span),
                            {.PayLen = 3, .WireLen = 4}, c.st, {});
    const std::vector<Annotation> got = AnnotationsOf(span);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].text, "client finished");
    EXPECT_EQ(got[1].channel, kRPC);
    const RPCClientResponseInfo& info = got[1].set.GetExtension(RPCClientResponseInfo::message_set_extension);
    EXPECT_EQ(info.status(), c.want) << c.name;
    // Presence matters for the null case: a status of 0 must be written, not left at its default.
    EXPECT_TRUE(info.has_status()) << c.name;
    EXPECT_EQ(info.size_bytes_wire(), 4);
    EXPECT_EQ(info.size_bytes_app(), 3);
    EXPECT_EQ(info.security_level(), 1);
    EXPECT_DOUBLE_EQ(info.server_info().server_start_time(), 100.5);
    EXPECT_DOUBLE_EQ(info.server_info().server_elapsed_time(), 0.25);
    EXPECT_EQ(info.rcvd_traffic_class(), net_base::qos::AF1);
  }
}

// The null status is fine here because the server path does not read it. The second case also
// shows that a final stream state takes the path of a whole response, not the streaming one.
TEST_F(AnnotationsTest, ServerResponse) {
  const struct {
    std::string name;
    std::optional<StreamState> state;
    std::optional<int32_t> numResponses;
  } kCases[] = {
      {"never a stream state", std::nullopt, 1},
      {"final state", StreamState{.Seqno = 3, .Final = true}, std::nullopt},
  };
  for (const auto& c : kCases) {
    trace::Span span;
    span.Mask = trace::MaskRPCTracingOn;
    Trace t;
    // The first case skips the call altogether, so the default Seqno of 0 is what yields one
    // response.
    if (c.state) t.SetStreamState(*c.state);
    t.SetLifetime({.Start = kStart, .Elapsed = std::chrono::milliseconds(1500)});
    t.DravelResponsePayload(core::WithValue(core::Context::Background(), tracekey::Key(), &span),
                            {.PayLen = 5, .WireLen = 6}, nullptr, {.FailFast = true});
    const std::vector<Annotation> got = AnnotationsOf(span);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].text, "server resp");
    EXPECT_EQ(got[1].channel, kRPC);
    const RPCServerResponseInfo& info = got[1].set.GetExtension(RPCServerResponseInfo::message_set_extension);
    EXPECT_EQ(info.size_bytes_wire(), 6);
    EXPECT_EQ(info.size_bytes_app(), 5);
    // Start 100.5 plus elapsed 1.5, the moment the processing ended.
    EXPECT_DOUBLE_EQ(info.enqueue_time(), 102.0);
    EXPECT_DOUBLE_EQ(info.processing_info().server_start_time(), 100.5);
    EXPECT_DOUBLE_EQ(info.processing_info().server_elapsed_time(), 1.5);
    EXPECT_EQ(info.flags(), 8);
    // Folds presence and value into one optional, so that an unset count differs from a count of
    // 0.
    EXPECT_EQ(info.has_num_responses() ? std::optional<int32_t>(info.num_responses()) : std::nullopt,
              c.numResponses)
        << c.name;
  }
}

// The same message is expected from both sides, since streaming is decided before the side.
TEST_F(AnnotationsTest, StreamingResponseOnEitherSide) {
  for (bool client : {true, false}) {
    trace::Span span;
    span.Mask = trace::MaskRPCTracingOn;
    Trace t;
    if (client) t.SetClientInfo({});
    t.SetStreamState({.Seqno = 4, .Final = false});
    t.DravelResponsePayload(core::WithValue(core::Context::Background(), tracekey::Key(), &span),
                            {.PayLen = 7, .WireLen = 8}, nullptr, {});
    const std::vector<Annotation> got = AnnotationsOf(span);
    ASSERT_EQ(got.size(), 1u) << "no text annotation; client " << client;
    EXPECT_EQ(got[0].channel, kEvent);
    const RPCStreamingResponseInfo& info = got[0].set.GetExtension(RPCStreamingResponseInfo::message_set_extension);
    EXPECT_EQ(info.size_bytes_app(), 7);
    EXPECT_EQ(info.size_bytes_wire(), 8);
    // Passed on as it is, with no 1 added as in the response count of a whole call.
    EXPECT_EQ(info.seqno(), 4);
  }
}

// Both annotations are still logged for a unix socket; only the address fields are missing.
TEST_F(AnnotationsTest, UnixRemoteAddressLeavesIPAndPortUnset) {
  Trace t;
  t.SetClientInfo({});
  t.SetNetwork({.RemoteAddr = netaddr::Addr::Unix("unix", "/tmp/sock"), .Protocol = "unix"});
  t.DravelRequestPayload(Ctx(), {}, {});
  const std::vector<Annotation> got = AnnotationsOf(span_);
  ASSERT_EQ(got.size(), 2u);
  const RPCClientRequestInfo& info = got[1].set.GetExtension(RPCClientRequestInfo::message_set_extension);
  EXPECT_FALSE(info.has_server_ip());
  EXPECT_FALSE(info.has_server_ip46());
  EXPECT_FALSE(info.has_server_port());
}

// Payload annotations are kept by normal and by skeletal tracing, compression texts by normal
// tracing only. The 4 entries are a text and a message for the request and the same for the
// response.
TEST_F(AnnotationsTest, SamplingKinds) {
  const struct {
    std::string name;
    trace::Mask mask;
    size_t entries;      // text and message of a request and a response
    size_t compression;  // the compression texts
  } kCases[] = {
      {"normally traced", trace::MaskRPCTracingOn, 4, 2},
      {"skeletal only", trace::MaskSkeletalTracingOn, 4, 0},
      {"untraced", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    trace::Span span;
    span.Mask = c.mask;
    const core::Context ctx = core::WithValue(core::Context::Background(), tracekey::Key(), &span);
    Trace t;
    t.SetClientInfo({});
    t.DravelCompressionFormat(ctx, 4, true);
    t.DravelRequestPayload(ctx, {}, {});
    t.DravelCompressionFormat(ctx, 1, false);
    t.DravelResponsePayload(ctx, {}, nullptr, {});
    std::vector<std::string> compression;
    size_t entries = 0;
    for (const Annotation& a : AnnotationsOf(span)) {
      // The prefix fits both "request_" and "response_" texts. Messages have an empty text and so
      // count as entries, as do the payload texts.
      if (a.text.starts_with("RPC: re")) {
        compression.push_back(a.text);
      } else {
        ++entries;
      }
    }
    EXPECT_EQ(entries, c.entries) << c.name;
    EXPECT_EQ(compression.size(), c.compression) << c.name;
    if (c.compression == 2) {
      // Both texts share one channel, so they come back in the order in which they were logged.
      EXPECT_THAT(compression,
                  ElementsAre("RPC: request_compression_format=4", "RPC: response_compression_format=1"));
    }
  }
  // An untraced span is still a valid span: its annotations are dropped without an error line.
  EXPECT_TRUE(Errors().Take().empty());
}

// Each payload call and each non-zero format must log one line and go on without a span.
TEST_F(AnnotationsTest, ContextWithoutASpan) {
  const core::Context none = core::Context::Background();
  Trace t;
  t.DravelCompressionFormat(none, 0, true);
  EXPECT_TRUE(Errors().Take().empty()) << "format 0 does not even look for the span";
  t.DravelCompressionFormat(none, 4, true);
  t.DravelRequestPayload(none, {}, {});
  t.DravelResponsePayload(none, {}, nullptr, {});
  // The file is this test's own, because the default `where` argument is evaluated at the call.
  EXPECT_THAT(Errors().Take(), ElementsAre(Record{__FILE__, "BUG: DravelCompressionFormat with invalid span context"},
                                           Record{__FILE__, "BUG: DravelRequestPayload with invalid span context"},
                                           Record{__FILE__, "BUG: DravelResponsePayload with invalid span context"}));
  // `span_` was never put in the context, so nothing may reach it.
  EXPECT_TRUE(AnnotationsOf(span_).empty());
}

}  // namespace
}  // namespace rpctrace
