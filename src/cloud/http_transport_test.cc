/*
 * Checks URL parsing and the loopback rule, then drives HttpTransport against servers running in
 * the same process. A RawServer handler gets a connection's descriptor and its index counted from
 * 0; it reads requests, writes scripted bytes, and ends the connection by returning. Tests judge a
 * request from both ends: the Result that Send gives, and what the server saw, such as raw request
 * text, copies of a request or accepted connections. Handlers capture locals by reference, so
 * whatever they use must be declared before the server and outlive it.
 */
#include "cloud/http_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/http_transport_test_support.h"
#include "cloud/http_url.h"
#include "cloud/test_server.h"
#include "core/format.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::AnswerEach;
using testing::AwaitClose;
using testing::CutAtLineEnds;
using testing::Gate;
using testing::HttpTransportTest;
using testing::kEmptyOk;
using testing::OneByteEach;
using testing::RawServer;
using testing::ReadRequest;
using testing::SendAll;
using testing::SendInPieces;
using testing::TestServer;

// ---------------------------------------------------------------------------
// URLs

TEST(ParseHttpUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    std::string url;
    std::string scheme, host;
    int port;
    std::string target;
  } cases[] = {
      {"http://127.0.0.1/x?y=1", "http", "127.0.0.1", 80, "/x?y=1"},
      {"https://example.com", "https", "example.com", 443, "/"},
      {"HTTPS://api.example.com:8443?q=1#frag", "https", "api.example.com", 8443, "/?q=1"},
      {"http://[::1]:8080/a/b#frag", "http", "[::1]", 8080, "/a/b"},
      {"https://[2001:db8::7]/", "https", "[2001:db8::7]", 443, "/"},
      {"http://h:1", "http", "h", 1, "/"},
      {"http://h_1.example-2:65535?x=1", "http", "h_1.example-2", 65535, "/?x=1"},
      {"http://h:00080/p", "http", "h", 80, "/p"},
      {"Http://H.Example/P", "http", "H.Example", 80, "/P"},
  };
  // The table fixes the normalisation: the scheme comes back in lower case while the host keeps
  // its case, a missing port becomes 80 or 443, and the fragment is dropped. A query without a
  // path gains a slash, so "?q=1#frag" becomes "/?q=1".
  for (const Case& c : cases) {
    std::optional<HttpUrl> url = ParseHttpUrl(c.url);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  // The host keeps its brackets in the parsed URL; BareHost strips them, and HostAndPort keeps
  // them and writes the port even when it is the scheme's default.
  EXPECT_EQ(ParseHttpUrl("https://[::1]/")->BareHost(), "::1");
  EXPECT_EQ(ParseHttpUrl("https://[::1]/")->HostAndPort(), "[::1]:443");
}

TEST(ParseHttpUrl, RefusesMalformedUrls) {
  // The port cases mark the edges of the range: 0 and 65536 are refused while the test above
  // accepts 1 and 65535. Length counts as well as value: "00080" parses as 80 above, but the six
  // digits of "000080" are refused. Spaces and CR LF in the target must fail here, because the
  // target ends up in the request line.
  for (std::string url : {"http://user:pw@example.com/", "http://user@example.com", "http://h:0/", "http://h:65536/",
                          "http://h:x/", "http://h:/", "http:///p", "http://[::1/", "http://[zz]/", "http://[::1]x/",
                          "http://h/a b", "http://h/a\r\nX: y", "example.com/p", "://h/", "",
                          "http://h:000080/", "http://h:-1/", "http://h:1:2/", "http://h%2e/", "http://h!/",
                          "http://[::1]:/", "1http://h/", "ht_tp://h/", "http:/h/"}) {
    EXPECT_FALSE(ParseHttpUrl(url).has_value()) << url;
  }
}

// The expected code is what proves nothing was sent: a dial that fails gives UNAVAILABLE, so
// INVALID_ARGUMENT means the request was turned down first. Port 1 therefore needs no listener.
TEST_F(HttpTransportTest, RefusesBadUrlsMethodsAndHeadersBeforeSending) {
  EXPECT_EQ(Get("http://u:p@127.0.0.1/").error().Message(),
            "generic::invalid_argument: malformed request URL \"http://u:p@127.0.0.1/\"");
  EXPECT_EQ(Get("http://example.com/").error().Message(),
            "generic::invalid_argument: refusing \"http://example.com/\": only https is allowed to a host that is "
            "not loopback");
  // The method is written at the start of the request line, so a space or CR LF inside it would
  // let the caller's text replace the target and end the line early.
  EXPECT_EQ(status::ApproximateCanonicalCode(Get("http://127.0.0.1:1/", "GET /x HTTP/1.1\r\n").error()),
            status::kInvalidArgument);
  HttpRequest request;
  request.url = "http://127.0.0.1:1/";
  // Written out as it stands, this value would end its own line and put "Injected: 1" on the wire
  // as a second header. The error names the header but leaves out its value.
  request.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  EXPECT_EQ(transport_.Send(ctx_, request).error().Message(),
            "generic::invalid_argument: refusing header \"X-Evil\": control characters");
}

// Plain HTTP carries the bearer token in clear, so it goes only to this
// machine: names that merely begin like a loopback name or address, or look
// close to one, are remote hosts, refused before anything is sent.
TEST_F(HttpTransportTest, PlainHttpGoesOnlyToALoopbackHost) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"::1", true},
      {"localhost.example.com", false},
      {"localhostx", false},
      {"xlocalhost", false},
      {"127.example.com", false},
      {"127.0.0.1.example.com", false},
      {"1127.0.0.1", false},
      {"128.0.0.1", false},
      {"126.0.0.1", false},
      {"[::2]", false},
  };
  // The predicate is checked for each host, and the remote ones also go through a request, so both
  // the rule and its use by the transport are covered. Note that "::1" counts as loopback with or
  // without brackets.
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    // Loopback hosts pass the scheme rule, so a request to them would go on to dial port 1 and
    // could not give the refusal expected below.
    if (c.loopback) continue;
    const std::string url = std::string("http://") + c.host + ":1/token";
    auto sent = Get(url);
    ASSERT_FALSE(sent.ok()) << url;
    EXPECT_EQ(sent.error().Message(), "generic::invalid_argument: refusing \"" + url +
                                          "\": only https is allowed to a host that is not loopback");
  }
}

// ---------------------------------------------------------------------------
// Requests and responses on the wire

TEST_F(HttpTransportTest, SendsRequestLineHostHeadersAndBodyAsGiven) {
  // Declared before the server because the handler appends to it through the pointer; it has to be
  // destroyed after the server.
  std::vector<std::string> seen;
  RawServer server(AnswerEach(std::string(kEmptyOk), &seen));
  // Port 80 is not in use here, so the expected Host header carries the port.
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string method;
    bool has_body;
    std::string body;
    std::string expected;
  } cases[] = {
      {"POST", true, "hello",
       "POST /v1/x?a=1 HTTP/1.1\r\nHost: " + host +
           "\r\nX-One: 1\r\nUser-Agent: agent/2\r\nX-One: 2\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET", false, "",
       "GET /v1/x?a=1 HTTP/1.1\r\nHost: " + host + "\r\nX-One: 1\r\nUser-Agent: agent/2\r\nX-One: 2\r\n\r\n"},
      {"DELETE", true, "",
       "DELETE /v1/x?a=1 HTTP/1.1\r\nHost: " + host +
           "\r\nX-One: 1\r\nUser-Agent: agent/2\r\nX-One: 2\r\nContent-Length: 0\r\n\r\n"},
  };
  // The expected texts are compared whole, so an extra header such as a default Accept would fail
  // the test. The fragment must not reach the wire, and the two X-One headers stay apart in their
  // given places. has_body decides the framing, not the size of body: GET without it sends no
  // Content-Length, while DELETE with an empty body sends "Content-Length: 0".
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.base() + "/v1/x?a=1#fragment";
    request.headers = {{"X-One", "1"}, {"User-Agent", "agent/2"}, {"X-One", "2"}};
    request.has_body = c.has_body;
    request.body = c.body;
    ASSERT_TRUE(transport_.Send(ctx_, request).ok()) << c.method;
  }
  // Checked first because the loop uses the index into seen for cases as well.
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].expected);
}

TEST_F(HttpTransportTest, ReadsEveryBodyFraming) {
  struct Case {
    std::string name, method, answer;
    long status;
    std::string body;
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"equal lengths in one line", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", 200, "hello"},
      {"equal lengths in two lines", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       200, "hello"},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: "
       "t\r\n\r\n",
       200, "hello, world"},
      {"to close", "GET", "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\nuntil the end", 201, "until the end"},
      {"HTTP/1.0 to close", "GET", "HTTP/1.0 200 OK\r\n\r\nold", 200, "old"},
      {"interim 100", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 304, ""},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, ""},
  };
  // Returning after one answer closes the connection, which is what ends the body in the two cases
  // framed by close. The 304 and HEAD answers announce 9 and 10 bytes that do not follow; waiting
  // for them would turn the close into an incomplete response. In the chunked case, 5 bytes and 7
  // bytes join to the 12 of "hello, world", with the extension and trailer left out of the body.
  for (const Case& c : cases) {
    RawServer server([&](int fd, int) {
      if (ReadRequest(fd)) SendAll(fd, c.answer);
    });
    auto answer = Get(server.base() + "/", c.method);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().Message();
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
  }
}

TEST_F(HttpTransportTest, AnswersHeadersAsReceivedInOrder) {
  RawServer server(
      AnswerEach("HTTP/1.1 200 OK\r\nX-Multi: a\r\ncontent-type:  text/plain \r\nX-Multi: b\r\n"
                 "Content-Length: 0\r\n\r\n"));
  auto answer = Get(server.base() + "/");
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // Spaces around a value are trimmed, while the spelling of the name is kept: "content-type" is
  // not recapitalised. The second X-Multi stays in third place and is not merged with the first.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Multi", "a"}, {"content-type", "text/plain"}, {"X-Multi", "b"}, {"Content-Length", "0"}};
  EXPECT_EQ(answer->headers, expected);
}

TEST_F(HttpTransportTest, RefusesHostileResponses) {
  struct Case {
    std::string answer, reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", "header section exceeds"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\nContent-Length: 0\r\n\r\n", "folded header line"},
      {"HTCPCP/1.0 418 I'm a teapot\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", "response body exceeds"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunked body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "closed before the response was complete"},
  };
  // Each answer must fail for its own reason. The one announcing 100000000 bytes sends no body at
  // all, so the announced length alone has to trigger the size error; otherwise the close would be
  // reported as an incomplete response.
  for (const Case& c : cases) {
    RawServer server([&](int fd, int) {
      if (ReadRequest(fd)) SendAll(fd, c.answer);
    });
    auto answer = Get(server.base() + "/");
    ASSERT_FALSE(answer.ok()) << c.reason;
    EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable) << c.reason;
    // The method and URL come before the reason, so a caller can tell from the message which
    // request failed.
    EXPECT_NE(answer.error().Message().find("GET " + server.base() + "/: "), std::string::npos)
        << answer.error().Message();
    EXPECT_NE(answer.error().Message().find(c.reason), std::string::npos) << answer.error().Message();
  }
}

TEST_F(HttpTransportTest, FailsWhenNothingListens) {
  int port;
  {
    // Lends a port number and is destroyed at the end of the inner scope, before the request is
    // made, so the dial goes to a port this server has given up.
    RawServer gone([](int, int) {});
    port = gone.port();
  }
  auto answer = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable);
  EXPECT_NE(answer.error().Message().find("connect to 127.0.0.1:"), std::string::npos) << answer.error().Message();
}

// ---------------------------------------------------------------------------
// Keep-alive

TEST_F(HttpTransportTest, KeepsAliveOnlyWhenBothSidesAllowIt) {
  struct Case {
    std::string name, answer;
    std::vector<std::pair<std::string, std::string>> request_headers;
    int connections;
  } cases[] = {
      {"kept", std::string(kEmptyOk), {}, 1},
      {"server closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", {}, 2},
      {"client closes", std::string(kEmptyOk), {{"Connection", "close"}}, 2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", {}, 2},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", {}, 1},
  };
  // Two requests are sent in turn, and the number of accepted connections tells whether the second
  // reused the first one's: 1 when kept, 2 when either side ended it. HTTP/1.0 closes by default
  // and needs an explicit keep-alive, the reverse of HTTP/1.1.
  for (const Case& c : cases) {
    HttpTransport transport;
    bool closes = c.connections == 2;
    RawServer server([&](int fd, int) {
      if (closes) {
        if (ReadRequest(fd)) SendAll(fd, c.answer);
      } else {
        // Builds the answering handler and runs it on this connection at once, so that one
        // connection can serve both requests.
        AnswerEach(c.answer)(fd, 0);
      }
    });
    HttpRequest request;
    request.url = server.base() + "/";
    request.headers = c.request_headers;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(transport.Send(ctx_, request).ok()) << c.name;
    EXPECT_EQ(server.accepted(), c.connections) << c.name;
  }
}

// Threads sending at once on one transport each get the answer to their own
// request, whichever pooled connection carried it.
TEST_F(HttpTransportTest, ThreadsShareOneTransport) {
  TestServer server;
  server.set_handler([](const httplib::Request& req, httplib::Response& res) {
    res.set_content("answer to " + req.path, "text/plain");
  });
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  // Sized before the threads start and not resized afterwards; each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> bodies(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        auto answer = Get(core::Sprintf("%s/t%d/r%d", server.base(), t, i));
        // A failure is stored as text in the place of the answer, so it shows up in the comparison
        // below with its message and the indexes still line up.
        bodies[t].push_back(answer.ok() ? answer->body : "error: " + answer.error().Message());
      }
    });
  }
  // The results may be read only after the joins, which end the writes to bodies.
  for (std::thread& t : senders) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(bodies[t].size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[t][i], core::Sprintf("answer to /t%d/r%d", t, i));
  }
  // 4 threads with 25 requests each make 100; a larger number would mean that some request was
  // sent again.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kRequests));
}

// The first answer leaves connection 0 in the pool. The second GET goes out on it and gets a close
// in place of an answer, so the transport sends it again on connection 1, which answers "second".
// That makes two connections for two successful calls, and the caller sees no error.
TEST_F(HttpTransportTest, SendsAgainWhenAKeptConnectionWasClosedWhileIdle) {
  RawServer server([](int fd, int index) {
    if (index == 0) {
      if (ReadRequest(fd)) SendAll(fd, kEmptyOk);
      ReadRequest(fd);  // the second request: read, and the connection closed unanswered
      return;
    }
    AnswerEach("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")(fd, index);
  });
  ASSERT_TRUE(Get(server.base() + "/").ok());
  auto second = Get(server.base() + "/");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(server.accepted(), 2);
}

// The counterpart of the test above: GET may be repeated, but here the connection was new. A close
// without an answer then counts as the server's failure and not as a stale connection, so there is
// one attempt and an error.
TEST_F(HttpTransportTest, DoesNotSendAgainOnAFreshConnection) {
  RawServer server([](int fd, int) { ReadRequest(fd); });
  auto answer = Get(server.base() + "/");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable);
  EXPECT_EQ(server.accepted(), 1);
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(HttpTransportTest, AnEndedContextEndsARequestTheServerNeverAnswers) {
  // Each server opens the gate at the point where it stops, and then holds the
  // connection open until the test ends: only the context can end the request.
  struct Case {
    std::string name;
    std::function<void(int, Gate&)> stall;
  } cases[] = {
      {"accepts and never reads", [](int, Gate& stalled) { stalled.Open(); }},
      {"reads and never answers",
       [](int fd, Gate& stalled) {
         if (ReadRequest(fd)) stalled.Open();
       }},
      {"answers in part",
       [](int fd, Gate& stalled) {
         if (ReadRequest(fd)) SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         stalled.Open();
       }},
  };
  // Gate and server are made anew for each case, so an opened gate cannot carry over and cancel
  // the next request too early. In the first case the gate opens on accept, so the cancel may
  // arrive before the request has been written; the result must be the same.
  for (const Case& c : cases) {
    Gate stalled;
    RawServer server([&](int fd, int) {
      c.stall(fd, stalled);
      AwaitClose(fd);
    });
    auto [ctx, cancel] = core::WithCancel(ctx_);
    // The thread holds its own copy of cancel but refers to stalled, which stays valid because the
    // thread is joined within this iteration.
    std::thread canceller([&stalled, cancel = cancel] {
      stalled.Wait();
      cancel();
    });
    HttpRequest request;
    request.url = server.base() + "/";
    auto answer = transport_.Send(ctx, request);
    // Joined before the assertions: a failing ASSERT returns from the function, and destroying a
    // thread that is still joinable would terminate the program.
    canceller.join();
    ASSERT_FALSE(answer.ok()) << c.name;
    // The error must equal the context's own, without a method and URL prefix and without becoming
    // UNAVAILABLE.
    EXPECT_EQ(answer.error(), core::Canceled()) << c.name;
  }

  RawServer silent([](int fd, int) { AwaitClose(fd); });
  auto [timed, stop] = core::WithTimeout(ctx_, std::chrono::milliseconds(20));
  // HttpRequest is filled by position: method, url, headers, body, has_body, allow_plain_http.
  // Reordering its members would change the meaning of these calls, and swapping the two flags
  // would still compile.
  EXPECT_EQ(transport_.Send(timed, {"GET", silent.base() + "/", {}, "", false, false}).error(),
            core::DeadlineExceeded());
  stop();
}

// ---------------------------------------------------------------------------
// Answers that arrive in small pieces

TEST_F(HttpTransportTest, ReadsAnswersThatArriveInSmallPieces) {
  // The bodies contain CR LF as data. The chunks of 3, 2 and 1 bytes give "abc", a bare CR LF and
  // "d", so a reader that takes any empty line for the end would stop too soon. The fixed body is
  // 4 + 2 + 3 = 9 bytes. The trailer is consumed but does not appear among the headers.
  struct Case {
    std::string name, answer, body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"headers",
       "HTTP/1.1 200 OK\r\nX-A: b\r\nContent-Type: text/plain\r\nX-A: c\r\nContent-Length: 0\r\n\r\n",
       "",
       {{"X-A", "b"}, {"Content-Type", "text/plain"}, {"X-A", "c"}, {"Content-Length", "0"}}},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\n\r\n\r\n1\r\nd\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       "abc\r\nd",
       {{"Transfer-Encoding", "chunked"}}},
      {"fixed-length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nline\r\nend", "line\r\nend",
       {{"Content-Length", "9"}}},
  };
  struct Split {
    std::string name;
    std::vector<std::string> (*cut)(std::string_view);
  } splits[] = {{"one byte at a time", &OneByteEach}, {"cut at every CR and LF", &CutAtLineEnds}};
  // Two ways of cutting times three answers give six runs. Single bytes put a break at each
  // position, while cuts at CR and LF separate the pair that ends a line.
  for (const Split& split : splits) {
    for (const Case& c : cases) {
      // Two requests on one kept-alive connection: the first answer must end
      // exactly where it does for the second to be read.
      RawServer server([&](int fd, int) {
        while (ReadRequest(fd)) SendInPieces(fd, split.cut(c.answer));
      });
      HttpTransport transport;
      for (int i = 0; i < 2; ++i) {
        auto answer = transport.Send(ctx_, {"GET", server.base() + "/", {}, "", false, false});
        ASSERT_TRUE(answer.ok()) << split.name << ", " << c.name << ": " << answer.error().Message();
        EXPECT_EQ(answer->status, 200) << split.name << ", " << c.name;
        EXPECT_EQ(answer->body, c.body) << split.name << ", " << c.name;
        EXPECT_EQ(answer->headers, c.headers) << split.name << ", " << c.name;
      }
      EXPECT_EQ(server.accepted(), 1) << split.name << ", " << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Requests that are not idempotent

TEST_F(HttpTransportTest, ARequestThatIsNotIdempotentIsNeverSentTwice) {
  // The first connection answers a GET, then reads the next request and closes
  // unanswered; later connections answer everything.
  struct Case {
    std::string method;
    bool ok;
    int copies;
  } cases[] = {{"POST", false, 1}, {"PATCH", false, 1}, {"PUT", true, 2}};
  for (const Case& c : cases) {
    // Atomic because the handler counts on a server thread while the test thread waits in Send.
    std::atomic<int> copies = 0;
    RawServer server([&](int fd, int index) {
      while (std::optional<std::string> request = ReadRequest(fd)) {
        // Counted before the decision to close, so a copy that is read but left unanswered is
        // included.
        if (request->starts_with(c.method + " ")) ++copies;
        if (index == 0 && !request->starts_with("GET ")) return;
        SendAll(fd, kEmptyOk);
      }
    });
    HttpTransport transport;
    // Puts a kept connection in the pool. Without it the next request would start on a new
    // connection, where even PUT is not repeated, and the methods could not be told apart.
    ASSERT_TRUE(transport.Send(ctx_, {"GET", server.base() + "/", {}, "", false, false}).ok());
    // PUT is read once on connection 0, closed unanswered, then sent again and answered on
    // connection 1: 2 copies and success. POST and PATCH stop after the first copy, since the
    // server may already have acted on it, and the caller gets the error.
    auto answer = transport.Send(ctx_, {c.method, server.base() + "/", {}, "{}", true, false});
    EXPECT_EQ(answer.ok(), c.ok) << c.method;
    if (!answer.ok()) {
      EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable) << c.method;
      EXPECT_NE(answer.error().Message().find("not sent twice"), std::string::npos) << answer.error().Message();
    }
    EXPECT_EQ(copies, c.copies) << c.method;
  }
}

TEST_F(HttpTransportTest, APostAfterTheServerClosedAKeptConnectionIsSentAtMostOnce) {
  Gate closed;
  std::atomic<int> posts = 0;
  RawServer server([&](int fd, int index) {
    while (std::optional<std::string> request = ReadRequest(fd)) {
      if (request->starts_with("POST ")) ++posts;
      SendAll(fd, kEmptyOk);
      if (index == 0) {
        // Shuts the connection down after a complete answer that promised nothing about closing,
        // so the transport may still hold it as reusable. The gate opens after the shutdown, and
        // the handler then returns without reading again: a POST written to this connection is not
        // counted in posts.
        shutdown(fd, SHUT_RDWR);
        closed.Open();
        return;
      }
    }
  });
  HttpTransport transport;
  ASSERT_TRUE(transport.Send(ctx_, {"GET", server.base() + "/", {}, "", false, false}).ok());
  // Fixes the order of events: the POST starts after the server has shut the connection down, not
  // while it is still being served.
  closed.Wait();
  auto answer = transport.Send(ctx_, {"POST", server.base() + "/", {}, "{}", true, false});
  // Sent once on a fresh connection, or refused when the close was seen only
  // after sending: never sent twice.
  EXPECT_EQ(posts, answer.ok() ? 1 : 0) << (answer.ok() ? "" : answer.error().Message());
}

}  // namespace
}  // namespace cloud
