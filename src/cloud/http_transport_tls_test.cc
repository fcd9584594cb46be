// The HTTP transport over TLS and through proxies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/http_transport.h"
#include "cloud/http_transport_test_support.h"
#include "cloud/test_certificates.h"
#include "cloud/test_server.h"
#include "core/format.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::AnswerEach;
using testing::HttpTransportTest;
using testing::RawServer;
using testing::ReadRequest;
using testing::SendAll;
using testing::TestServer;

// ---------------------------------------------------------------------------
// TLS

using core::ScopedEnv;

class HttpTransportTlsTest : public HttpTransportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::SharedTestCertificates().ok()) << "the openssl tool could not make certificates";
  }

  static std::string File(const std::string& name) { return testing::SharedTestCertificates().File(name); }

  ScopedEnv no_file_{"SSL_CERT_FILE", nullptr};
  ScopedEnv no_bundle_{"CURL_CA_BUNDLE", nullptr};
  ScopedEnv no_dir_{"SSL_CERT_DIR", nullptr};
  ScopedEnv no_proxy_{"https_proxy", nullptr};
  ScopedEnv no_upper_proxy_{"HTTPS_PROXY", nullptr};
};

TEST_F(HttpTransportTlsTest, VerifiesTheServerAgainstTheConfiguredAuthority) {
  TestServer server(File("local.pem"), File("local.key"));
  server.set_handler([](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    ScopedEnv trust(variable, File("ca.pem").c_str());
    HttpTransport transport;
    for (std::string host : {"127.0.0.1", "localhost"}) {
      HttpRequest request;
      request.url = "https://" + host + ":" + std::to_string(server.port()) + "/x";
      auto answer = transport.Send(ctx_, request);
      ASSERT_TRUE(answer.ok()) << variable << " " << host << ": " << answer.error().Message();
      EXPECT_EQ(answer->body, "secure");
    }
  }
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests()[1].Header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(HttpTransportTlsTest, RefusesAServerItCannotVerify) {
  TestServer local(File("local.pem"), File("local.key"));
  TestServer other(File("other.pem"), File("other.key"));
  struct Case {
    std::string name, host;
    const TestServer& server;
    bool trusted;
    std::string reason;
  } cases[] = {
      {"unknown authority", "127.0.0.1", local, false, "certificate could not be verified: unable to get local issuer"},
      {"other name", "localhost", other, true, "certificate could not be verified: hostname mismatch"},
      {"other address", "127.0.0.1", other, true, "certificate could not be verified: IP address mismatch"},
  };
  for (const Case& c : cases) {
    ScopedEnv trust("SSL_CERT_FILE", c.trusted ? File("ca.pem").c_str() : nullptr);
    HttpTransport transport;
    std::string url = "https://" + c.host + ":" + std::to_string(c.server.port()) + "/";
    auto answer = transport.Send(ctx_, {"GET", url, {}, "", false, false});
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable) << c.name;
    EXPECT_NE(answer.error().Message().find(c.reason), std::string::npos) << answer.error().Message();
  }
  EXPECT_TRUE(local.requests().empty());
  EXPECT_TRUE(other.requests().empty());
}

// The trust is read once for each setting and kept for later connections;
// another setting gets its own, and one that cannot be read fails the request
// with libcurl's words.
TEST_F(HttpTransportTlsTest, ReadsEachTrustSettingOnceForLaterConnections) {
  TestServer server(File("local.pem"), File("local.key"));
  server.set_handler([](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  core::TempDir dir("trust");
  const std::string trust = dir.File("trust.pem");
  std::filesystem::copy_file(File("ca.pem"), trust);
  HttpTransport transport;
  auto send = [&] {
    // A new connection for each request: the trust is needed each time.
    return transport.Send(
        ctx_, {"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/", {{"Connection", "close"}}, "", false,
               false});
  };
  {
    ScopedEnv file("SSL_CERT_FILE", trust.c_str());
    auto first = send();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    std::ofstream(trust, std::ios::trunc) << "no certificates now\n";
    auto second = send();
    ASSERT_TRUE(second.ok()) << second.error().Message();
  }
  // The system's trust, a setting of its own, does not know the test authority
  // (nor does a TLS session of the same server resumed from the earlier one).
  auto system = send();
  ASSERT_FALSE(system.ok());
  EXPECT_NE(system.error().Message().find("unable to get local issuer"), std::string::npos)
      << system.error().Message();
  const std::string missing = dir.File("missing.pem");
  ScopedEnv file("SSL_CERT_FILE", missing.c_str());
  auto unreadable = send();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(unreadable.error()), status::kUnavailable);
  EXPECT_NE(unreadable.error().Message().find(
                "could not load the trusted certificates: error setting certificate file: " + missing),
            std::string::npos)
      << unreadable.error().Message();
  EXPECT_EQ(server.requests().size(), 2u);
}

// Threads opening TLS connections at once share the trust read for their
// setting: each connection is verified with it.
TEST_F(HttpTransportTlsTest, ConcurrentConnectionsShareTheTrustRead) {
  TestServer server(File("local.pem"), File("local.key"));
  server.set_handler([](const httplib::Request& req, httplib::Response& res) {
    res.set_content("answer to " + req.path, "text/plain");
  });
  ScopedEnv trust("SSL_CERT_FILE", File("ca.pem").c_str());
  HttpTransport transport;
  constexpr int kThreads = 4;
  constexpr int kRequests = 3;
  std::vector<std::vector<std::string>> bodies(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string url = core::Sprintf("https://127.0.0.1:%d/t%d/r%d", server.port(), t, i);
        auto answer = transport.Send(ctx_, {"GET", url, {{"Connection", "close"}}, "", false, false});
        bodies[t].push_back(answer.ok() ? answer->body : "error: " + answer.error().Message());
      }
    });
  }
  for (std::thread& t : senders) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(bodies[t].size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[t][i], core::Sprintf("answer to /t%d/r%d", t, i));
  }
}

// ---------------------------------------------------------------------------
// Proxies

// Relays bytes both ways between two sockets until either side closes.
void Relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      SendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
}

int ConnectToLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

std::string HeaderOf(const std::string& request, const std::string& name) {
  size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST_F(HttpTransportTest, PlainRequestsGoThroughTheHttpProxyInAbsoluteForm) {
  std::vector<std::string> seen;
  RawServer proxy(AnswerEach("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied", &seen));
  ScopedEnv proxy_env("http_proxy", ("http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_upper_proxy("NO_PROXY", nullptr);
  auto answer = Get("http://127.0.0.1:9/x?y=1");
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->body, "proxied");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("GET http://127.0.0.1:9/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n")) << seen[0];
  EXPECT_EQ(HeaderOf(seen[0], "Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss

  ScopedEnv bypass("no_proxy", "example.org, 127.0.0.1");
  EXPECT_FALSE(Get("http://127.0.0.1:9/x").ok());  // straight to port 9: nothing listens
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(HttpTransportTlsTest, HttpsGoesThroughAConnectTunnel) {
  TestServer origin(File("local.pem"), File("local.key"));
  origin.set_handler(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("tunnelled", "text/plain"); });
  std::string connect_request;
  RawServer proxy([&](int fd, int) {
    std::optional<std::string> request = ReadRequest(fd);
    if (!request) return;
    connect_request = *request;
    int upstream = ConnectToLoopback(origin.port());
    SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(fd, upstream);
    close(upstream);
  });
  ScopedEnv trust("SSL_CERT_FILE", File("ca.pem").c_str());
  ScopedEnv proxy_env("https_proxy", ("http://agent:secret@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_upper_proxy("NO_PROXY", nullptr);
  auto answer = Get(origin.base() + "/t");
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->body, "tunnelled");
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  EXPECT_TRUE(connect_request.starts_with("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n"))
      << connect_request;
  EXPECT_EQ(HeaderOf(connect_request, "Proxy-Authorization"), "Basic YWdlbnQ6c2VjcmV0");  // agent:secret
}

TEST_F(HttpTransportTlsTest, AProxyRefusingTheTunnelIsUnavailable) {
  RawServer proxy([](int fd, int) {
    if (ReadRequest(fd)) SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  ScopedEnv proxy_env("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_upper_proxy("NO_PROXY", nullptr);
  auto answer = Get("https://127.0.0.1:9/");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(answer.error()), status::kUnavailable);
  EXPECT_NE(answer.error().Message().find("proxy answered CONNECT with status 407"), std::string::npos)
      << answer.error().Message();
}

}  // namespace
}  // namespace cloud
