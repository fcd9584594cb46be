// The HTTP transport's limits on what a server sends (body and header sizes,
// header lines, lengths) and on what a caller asks (methods, header text),
// each at its edge, and the deadline and stall limit of a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_transport.h"
#include "cloud/http_transport_test_support.h"
#include "cloud/test_dial_check.h"
#include "core/format.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::AwaitClose;
using testing::HttpTransportTest;
using testing::RawServer;
using testing::ReadRequest;
using testing::SendAll;
using testing::TestDialCheck;

constexpr size_t kBodyLimit = 64 * 1024 * 1024;
// The body limit the rows that send a whole body set: sending 64 MiB costs
// seconds under the sanitizers, and the check is the same for any limit.
constexpr size_t kSmallBodyLimit = 1024 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;

// An answer of `size` bytes in one framing, with bodies limited to `limit`:
// declared, chunked (one chunk of `limit` bytes, then one of the rest) or
// until the close. A declared length over the limit is sent without its body:
// it is refused as it is read, not once the connection closes.
void SendFramedBody(int fd, std::string_view framing, size_t limit, size_t size) {
  const std::string body(std::min(size, limit), 'b');
  const std::string extra = size > limit ? std::string(size - limit, 'b') : "";
  if (framing == "declared") {
    SendAll(fd, core::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", size));
    if (size <= limit) SendAll(fd, body);
    return;
  }
  if (framing == "chunked") {
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    SendAll(fd, core::Sprintf("%x\r\n", body.size()));
    SendAll(fd, body);
    if (!extra.empty()) SendAll(fd, core::Sprintf("\r\n%x\r\n%s", extra.size(), extra));
    SendAll(fd, "\r\n0\r\n\r\n");
    return;
  }
  SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  SendAll(fd, body);
  SendAll(fd, extra);
}

// 64 MiB is the most a response body may hold by default, however it is
// framed: a declared length is checked as it is read, a body without one
// (chunked, or until the close) as it arrives. The rows that send a body do
// so under a smaller limit of the transport's own.
TEST_F(HttpTransportTest, ABodyIsHeldToItsLimitWhateverItsFraming) {
  EXPECT_EQ(RequestLimits().body_bytes, kBodyLimit);
  const struct {
    const char* framing;
    size_t limit;
    size_t size;
    bool ok;
  } cases[] = {
      {"declared", kBodyLimit, kBodyLimit + 1, false},
      {"declared", kSmallBodyLimit, kSmallBodyLimit, true},
      {"declared", kSmallBodyLimit, kSmallBodyLimit + 1, false},
      {"chunked", kSmallBodyLimit, kSmallBodyLimit, true},
      {"chunked", kSmallBodyLimit, kSmallBodyLimit + 1, false},
      {"until the close", kSmallBodyLimit, kSmallBodyLimit, true},
      {"until the close", kSmallBodyLimit, kSmallBodyLimit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Sprintf("%s, %d bytes of at most %d", c.framing, c.size, c.limit));
    RawServer server([&](int fd, int) {
      if (ReadRequest(fd)) SendFramedBody(fd, c.framing, c.limit, c.size);
    });
    RequestLimits limits;
    limits.body_bytes = c.limit;
    HttpTransport transport(limits);
    HttpRequest request;
    request.url = server.base() + "/";
    auto answer = transport.Send(ctx_, request);
    if (c.ok) {
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ(answer->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable);
    EXPECT_EQ(answer.error().Message(), core::Sprintf("generic::unavailable: GET %s/: response body exceeds the limit "
                                                      "of %d bytes",
                                                      server.base(), c.limit));
  }
}

// The header section: 64 KiB in all, every line and every head counted (an
// interim answer's, the status line and the blank line included).
TEST_F(HttpTransportTest, TheHeaderSectionIsHeldToItsLimit) {
  const std::string status_line = "HTTP/1.1 200 OK\r\n";
  const std::string length_line = "Content-Length: 0\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // A padding header line that brings a head to `total` bytes.
  auto padded_head = [&](size_t total) {
    const size_t pad = total - status_line.size() - length_line.size() - std::string("X-Pad: \r\n\r\n").size();
    return status_line + length_line + "X-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"at the limit", padded_head(kHeaderLimit), true},
      {"one byte over", padded_head(kHeaderLimit + 1), false},
      {"at the limit with an interim head", interim + padded_head(kHeaderLimit - interim.size()), true},
      {"over the limit only with the interim head", interim + padded_head(kHeaderLimit - interim.size() + 1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int fd, int) {
      if (ReadRequest(fd)) SendAll(fd, c.answer);
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.base() + "/";
    request.has_body = true;
    auto answer = transport_.Send(ctx_, request);
    if (c.ok) {
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      ASSERT_EQ(answer->headers.size(), 2u);
      EXPECT_EQ(answer->headers[1].first, "X-Pad");
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), "generic::unavailable: POST " + server.base() +
                                            "/: response header section exceeds the limit of 65536 bytes");
  }
}

// Header lines and lengths the transport reads, and those it refuses.
TEST_F(HttpTransportTest, ReadsOnlyWellFormedHeaderLinesAndLengths) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string lines;  // between the status line and the blank line
    std::string error;  // empty: read
    Headers headers = {};
    std::string status_line = "HTTP/1.1 200 OK\r\n";
  } cases[] = {
      {"X-A:1\r\nX-B:\r\nContent-Length: 0\r\n", "", {{"X-A", "1"}, {"X-B", ""}, {"Content-Length", "0"}}},
      {"Content-Length: 000000000000000000\r\n", "", {{"Content-Length", "000000000000000000"}}},
      {"X A: 1\r\nContent-Length: 0\r\n", "malformed header line in the response"},
      {"X-A\t: 1\r\nContent-Length: 0\r\n", "malformed header line in the response"},
      {": 1\r\nContent-Length: 0\r\n", "malformed header line in the response"},
      {"Content-Length: 0000000000000000000\r\n", "invalid Content-Length \"0000000000000000000\" in the response"},
      {"Content-Length: +0\r\n", "invalid Content-Length \"+0\" in the response"},
      {"Content-Length: 0,\r\n", "invalid Content-Length \"0,\" in the response"},
      {"Content-Length: 0\r\nContent-Length: 1\r\n", "invalid Content-Length \"0, 1\" in the response"},
      // An interim answer's headers are not the answer's.
      {"X-Interim: 1\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n", "",
       {{"X-A", "1"}, {"Content-Length", "0"}}, "HTTP/1.1 100 Continue\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    RawServer server([&](int fd, int) {
      if (ReadRequest(fd)) SendAll(fd, c.status_line + c.lines + "\r\n");
    });
    auto answer = Get(server.base() + "/");
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ(answer->headers, c.headers);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), "generic::unavailable: GET " + server.base() + "/: " + c.error);
  }
}

// A method must be one token, and header text one line: anything else is
// refused before a connection is made.
TEST_F(HttpTransportTest, RefusesMethodsAndHeaderTextThatAreNotOneLine) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string method;
    Headers headers;
    std::string error;
  } cases[] = {
      {"", {}, "refusing method \"\""},
      {"GE T", {}, "refusing method \"GE T\""},
      {"GET\n", {}, "refusing method \"GET\\n\""},
      {"G\xc3\x89T", {}, "refusing method \"G\xc3\x89T\""},
      {"GET", {{"X-A\r", "1"}}, "refusing header \"X-A\\r\": control characters"},
      {"GET", {{"X\nA", "1"}}, "refusing header \"X\\nA\": control characters"},
      {"GET", {{std::string("X\0A", 3), "1"}}, "refusing header \"X\\x00A\": control characters"},
      {"GET", {{"X-A", "1\r"}}, "refusing header \"X-A\": control characters"},
      {"GET", {{"X-A", "1\nX-B: 2"}}, "refusing header \"X-A\": control characters"},
      {"GET", {{"X-A", std::string("1\0", 2)}}, "refusing header \"X-A\": control characters"},
  };
  int dials = 0;
  auto dial = TestDialCheck().ScopedReplace([&](std::string_view, std::string_view) {
    ++dials;
    return core::Error();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    HttpRequest request;
    request.method = c.method;
    request.url = "http://127.0.0.1:1/";
    request.headers = c.headers;
    auto answer = transport_.Send(ctx_, request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), "generic::invalid_argument: " + c.error);
  }
  EXPECT_EQ(dials, 0);
}

// A header with an empty value is sent, empty; methods other than GET and
// POST go out as named, with or without a body.
TEST_F(HttpTransportTest, SendsEmptyHeadersAndEveryMethodAsGiven) {
  std::vector<std::string> seen;
  RawServer server(testing::AnswerEach(std::string(testing::kEmptyOk), &seen));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const struct {
    std::string method;
    bool has_body;
    std::string expected;
  } cases[] = {
      {"GET", false, "GET / HTTP/1.1\r\n" + host + "X-Empty:\r\n\r\n"},
      {"PUT", true, "PUT / HTTP/1.1\r\n" + host + "X-Empty:\r\nContent-Length: 2\r\n\r\n{}"},
      {"PATCH", true, "PATCH / HTTP/1.1\r\n" + host + "X-Empty:\r\nContent-Length: 2\r\n\r\n{}"},
      {"OPTIONS", false, "OPTIONS / HTTP/1.1\r\n" + host + "X-Empty:\r\n\r\n"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.base() + "/";
    request.headers = {{"X-Empty", ""}};
    request.has_body = c.has_body;
    request.body = "{}";
    ASSERT_TRUE(transport_.Send(ctx_, request).ok()) << c.method;
  }
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].expected);
}

// The dial check sees each address with its network, IPv6 as "tcp6".
TEST_F(HttpTransportTest, TheDialCheckSeesEveryAddressWithItsNetwork) {
  std::vector<std::string> seen;
  auto dial = TestDialCheck().ScopedReplace([&](std::string_view network, std::string_view address) {
    seen.push_back(core::Sprintf("%s %s", network, address));
    return core::New("refused");
  });
  const struct {
    const char* url;
    const char* network;
    const char* address;
  } cases[] = {
      {"http://127.0.0.1:1/", "tcp", "127.0.0.1:1"},
      {"http://[::1]:1/", "tcp6", "[::1]:1"},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto answer = Get(c.url);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(seen, std::vector<std::string>{core::Sprintf("%s %s", c.network, c.address)});
    EXPECT_EQ(answer.error().Message(), core::Sprintf("GET %s: dial %s: refused", c.url, c.network));
  }
}

// A request ends at the transport's deadline, connection included, or once it
// moved less than a byte a second for the stall limit (whole seconds, rounded
// up): here a server that reads the request and never answers. libcurl's
// words name which limit ended it. (The context's own bound only keeps a
// broken limit from holding the test.)
TEST_F(HttpTransportTest, ARequestEndsAtItsDeadlineOrStallLimit) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds deadline, stall;
    std::string words;
  } cases[] = {
      {milliseconds(300), std::chrono::hours(1), "timed out: Operation timed out after "},
      {std::chrono::hours(1), milliseconds(500),
       "timed out: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    RawServer silent([](int fd, int) {
      if (ReadRequest(fd)) AwaitClose(fd);
    });
    RequestLimits limits;
    limits.deadline = c.deadline;
    limits.stall = c.stall;
    HttpTransport transport(limits);
    auto [bounded, stop] = core::WithTimeout(ctx_, std::chrono::seconds(20));
    HttpRequest request;
    request.url = silent.base() + "/";
    auto answer = transport.Send(bounded, request);
    stop();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable) << answer.error().Message();
    EXPECT_NE(answer.error().Message().find("GET " + silent.base() + "/: " + c.words), std::string::npos)
        << answer.error().Message();
  }
}

}  // namespace
}  // namespace cloud
