// Trace contexts, the HTTP entry point and the trace viewer link.
#include "perftools/tracing/trace/tracecontext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "base/flag/flag.h"
#include "base/help/handler_table.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/encoding.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "net/util/velmorip.pb.h"
#include "net/util/velmorip/velmorip.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"

namespace trace {
namespace {

using perftools::tracing::TraceContextProto;

// Exercises the context conversions, the decoder's error texts, both ways StartHTTP can begin a
// span, and the viewer link. Encode builds the header text for these tests and serializes without
// checking required fields, so that a context lacking one can reach the decoder. The StartHTTP
// tests run on a fixture that supplies its own address ranges and a fake clock, which makes peer
// trust and start times predictable. The other tests fill spans by hand and need no set-up.
std::string Encode(const TraceContextProto& context) {
  return core::Base64UrlEncode(context.SerializePartialAsString());
}

TEST(TraceContextTest, SpanToContextAndBack) {
  EXPECT_FALSE(ToTraceContextProto(nullptr).has_value());
  // Covers both ends of the accepted range and a value on each side of the rule: 1 is kept, 0 and
  // 1.5 become 0. The inverses are exact in binary, so plain equality is enough.
  const struct {
    double probability;
    double inverse;
  } cases[] = {{0.25, 4}, {0, 0}, {1, 1}, {1.5, 0}};
  for (const auto& c : cases) {
    Span span;
    span.TraceID = 11;
    span.ID = 12;
    span.ParentID = 13;
    // Includes a bit outside the named mask constants, to show that the mask is copied whole.
    span.Mask = 0x1000001;
    // Wider than 32 bits, so a narrowing copy would fail the comparison below.
    span.InitiatorID = 0x40300000000;
    span.SamplingProbability = c.probability;
    const std::optional<TraceContextProto> context = ToTraceContextProto(&span);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->inverse_sampling_probability(), c.inverse) << c.probability;
    EXPECT_EQ(context->trace_id(), 11u);
    EXPECT_EQ(context->span_id(), 12u);
    EXPECT_EQ(context->parent_span_id(), 13u);
    EXPECT_EQ(context->trace_mask(), 0x1000001u);
    EXPECT_EQ(context->initiator_id(), 0x40300000000u);
    EXPECT_FALSE(context->has_trace_id_hi());

    const std::string text = Encode(*context);
    auto [decoded, err] = decodeTraceContext(text);
    EXPECT_FALSE(err) << err.Message();
    // Comparing the serialized bytes covers field presence as well as values.
    EXPECT_EQ(decoded.SerializeAsString(), context->SerializeAsString());
  }
}

TEST(TraceContextTest, DecodingWithAndWithoutPadding) {
  TraceContextProto context;
  context.set_trace_id(1);
  context.set_span_id(2);
  context.set_trace_mask(1);
  const std::string bare = Encode(context);  // 19 bytes: one "=" of padding left out
  ASSERT_NE(bare.size() % 4, 0u);
  // Both texts must decode alike, because the decoder adds only the padding that is still missing.
  for (const std::string& text : {bare, bare + "="}) {
    auto [decoded, err] = decodeTraceContext(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(decoded.span_id(), 2u);
  }
  // "+" and "/" belong to the standard base64 alphabet but not the URL-safe one, so "ab+/" fails
  // at offset 2, its first such character. Both texts are four characters long, so no padding is
  // added.
  const std::pair<const char*, const char*> bad[] = {{"!!!!", "illegal base64 data at input byte 0"},
                                                      {"ab+/", "illegal base64 data at input byte 2"}};
  for (const auto& [text, message] : bad) {
    auto [decoded, err] = decodeTraceContext(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), message) << text;
  }
  // The bytes stay well formed, so this reaches the required-field check rather than the parse
  // error, and the fields that were read still come back.
  context.clear_span_id();
  auto [partial, err] = decodeTraceContext(Encode(context));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: required fields not set: span_id");
  EXPECT_EQ(partial.trace_id(), 1u);
}

class StartHTTPTest : public testing::Test {
 protected:
  void SetUp() override {
    InitTrace();
    logging::InitLog();
    net::util::velmorip::Ranges ranges;
    for (const char* cidr : {"127.0.0.0/8", "::1/128"}) {
      auto* range = ranges.add_ranges();
      range->set_cidr(cidr);
      range->set_region(net::util::velmorip::REGION_LOOPBACK);
    }
    const std::string path = dir_.path() + "/ranges.pb";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the table is opened from it.
    std::ofstream(path, std::ios::binary) << ranges.SerializeAsString();
    table_ = velmorip::NewQueryable(core::Context::Background(), path);
  }
  void TearDown() override { (void)table_->Close(); }

  static help::Request Request(std::string remote, std::vector<std::pair<std::string, std::string>> headers) {
    return help::Request{.query = "", .form = "", .method = "GET", .url = "/rpc", .remote_addr = std::move(remote),
                         .headers = std::move(headers)};
  }
  // An empty optional leaves its field unset, which lets the cases tell an absent field from one
  // sent as 0.
  static std::string Header(uint32_t mask, std::optional<uint64_t> initiator, std::optional<double> inverse) {
    TraceContextProto context;
    context.set_trace_id(0x77);
    context.set_span_id(0x88);
    context.set_parent_span_id(0x99);
    context.set_trace_mask(mask);
    if (initiator) context.set_initiator_id(*initiator);
    if (inverse) context.set_inverse_sampling_probability(*inverse);
    return Encode(context);
  }

  core::TempDir dir_{"trace_http"};
  core::FakeClock clock_;
  std::shared_ptr<velmorip::Queryable> table_;
  // The lambda reads table_ when called, so it can be installed before SetUp fills the pointer.
  // Being declared last, the guard is destroyed first, and the replacement is gone before table_
  // is released.
  core::Replaceable<velmorip::Queryable&()>::Scoped table_guard_ =
      velmorip::TableOp().ScopedReplace([this]() -> velmorip::Queryable& { return *table_; });
};

TEST_F(StartHTTPTest, TrustedHeaderJoinsTheCallersTrace) {
  struct Case {
    const char* remote;
    const char* header_name;
    uint32_t mask;
    std::optional<uint64_t> initiator;
    std::optional<double> inverse;
    uint64_t wantInitiator;
    double wantProbability;
  };
  // The second case matches the header name in lower case, takes the default initiator 1 and turns
  // the inverse 0.5 into 0. The third has an untraced mask: the initiator is cleared, yet the
  // probability stays 0.25. The fourth unwraps a bracketed IPv6 address and has no inverse, giving
  // 0. The last has no port, and its inverse 1 stays 1.
  const Case cases[] = {
      {"127.0.0.1:5000", "X-Velmor-DravelTraceInfo", 1, 0x40100000000, 4, 0x40100000000, 0.25},
      {"127.0.0.1:5000", "x-velmor-draveltraceinfo", 1, std::nullopt, 0.5, 1, 0},
      {"127.0.0.1:5000", "X-Velmor-DravelTraceInfo", 0, 0x40100000000, 4, 0, 0.25},
      {"[::1]:80", "X-Velmor-DravelTraceInfo", 1, 5, std::nullopt, 5, 0},
      {"127.0.0.1", "X-Velmor-DravelTraceInfo", 1, 5, 1, 5, 1},
  };
  for (const Case& c : cases) {
    Span span;
    StartHTTP(span, Request(c.remote, {{c.header_name, Header(c.mask, c.initiator, c.inverse)}}), "Svc.M");
    EXPECT_EQ(span.TraceID, 0x77u) << c.remote;
    EXPECT_EQ(span.ID, 0x88u) << c.remote;
    EXPECT_EQ(span.ParentID, 0x99u) << c.remote;
    EXPECT_EQ(span.Mask, c.mask) << c.remote;
    EXPECT_EQ(span.Type, ServerType) << c.remote;
    EXPECT_EQ(span.InitiatorID, c.wantInitiator) << c.remote << " " << c.mask;
    EXPECT_EQ(span.SamplingProbability, c.wantProbability) << c.remote;
    // Exact equality works because the span's start was read from the same fake clock.
    EXPECT_EQ(span.start_, *unixtime::ToNano(clock_.Get()));
    EXPECT_EQ(span.name_, "Svc.M");
    EXPECT_EQ(GetMarblotSpan(span), nullptr);
  }
}

TEST_F(StartHTTPTest, UntrustedOrBadHeaderStartsAChildOfTheContextSpan) {
  // The sink is registered by reference and not unregistered here, so the object is kept on the
  // heap to outlive the test body.
  auto* errors = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kError; });
  logging::RegisterTextSink(*errors);
  Span parent;
  parent.TraceID = 0x1234;
  parent.ID = 0x55;
  parent.Mask = MaskRPCTracingOn;
  // The first peer is a valid address outside the loopback ranges; the second is a host name,
  // which does not parse as an address.
  for (const char* remote : {"10.0.0.1:5000", "example:80"}) {
    // This header would decode, so finding the parent's trace ID 0x1234 instead of 0x77 shows that
    // the peer check alone turned it away.
    help::Request request = Request(remote, {{"X-Velmor-DravelTraceInfo", Header(1, 7, 4)}});
    request.context = core::WithValue(core::Context::Background(), tracekey::Key(), &parent);
    Span span;
    StartHTTP(span, request, "Svc.M");
    EXPECT_EQ(span.TraceID, 0x1234u) << remote;
    EXPECT_EQ(span.ParentID, 0x55u) << remote;
    EXPECT_EQ(span.Type, LocalType) << remote;
  }
  // A header from a peer outside the ranges is ignored silently; the error line is for trusted
  // peers whose header fails to decode.
  EXPECT_TRUE(errors->Take().empty());

  // The peer is trusted here, so the header is decoded and fails. No span is put in the context,
  // hence the parent ID of 0 below. The other headers test how the request is printed: the
  // lower-case "authorization" must be redacted just like "Cookie".
  help::Request bad = Request("127.0.0.1:5000", {{"X-Velmor-DravelTraceInfo", "not base64!"},
                                                  {"Cookie", "session=s3cr3t"},
                                                  {"authorization", "Bearer t0k3n"},
                                                  {"X-Other", "visible"}});
  Span span;
  StartHTTP(span, bad, "Svc.M");
  EXPECT_EQ(span.ParentID, 0u);
  EXPECT_EQ(span.Type, LocalType);
  const std::vector<std::string> logged = errors->Take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Bad HTTP trace header: {Method:GET URL:/rpc RemoteAddr:127.0.0.1:5000 "))
      << logged[0];
  EXPECT_NE(logged[0].find("Cookie:[REDACTED]"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("authorization:[REDACTED]"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("X-Other:[visible]"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(": illegal base64 data at input byte"), std::string::npos) << logged[0];
  // Searches the whole line, so a value printed anywhere outside its redacted header would also be
  // caught.
  EXPECT_EQ(logged[0].find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logged[0].find("t0k3n"), std::string::npos);
}

TEST(DravelURLTest, LinkOfATracedSpan) {
  EXPECT_EQ(DravelURL(nullptr), (std::pair<std::string, bool>{"", false}));
  Span span;
  span.TraceID = 123456789012;
  span.ID = 42;
  // 12.9 seconds in nanoseconds; the link must carry 12, cut down and not rounded to 13.
  span.start_ = unixtime::Nano(12'900'000'000);
  // Identifiers and start time are already set, so the zero mask alone withholds the link.
  EXPECT_EQ(DravelURL(&span), (std::pair<std::string, bool>{"", false}));
  span.Mask = MaskRPCTracingOn;
  EXPECT_EQ(DravelURL(&span),
            (std::pair<std::string, bool>{
                "https://traceviewer.example/viewer?span_id=42&start_seconds=12&trace_id=123456789012", true}));
}

}  // namespace
}  // namespace trace
