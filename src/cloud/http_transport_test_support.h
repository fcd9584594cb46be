// What the HTTP transport's tests share: a loopback server that speaks raw
// bytes, the pieces its scripts are made of, and the tests' fixture.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/http_transport.h"
#include "core/context.h"

namespace cloud::testing {

// A loopback server that speaks raw bytes, for answers an HTTP library will
// not produce. Connections are served one after the other by `script`.

inline std::optional<std::string> ReadRequest(int fd) {
  std::string text;
  char buffer[4096];
  size_t header_end = std::string::npos;
  size_t wanted = 0;
  while (header_end == std::string::npos || text.size() < header_end + 4 + wanted) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = text.find("\r\n\r\n")) != std::string::npos) {
      size_t length = text.find("Content-Length: ");
      if (length != std::string::npos && length < header_end) wanted = std::stoul(text.substr(length + 16));
    }
  }
  return text;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Blocks until the peer closes the connection.
inline void AwaitClose(int fd) {
  char buffer[4096];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// A one-way signal between a server script and the test.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Sends `answer` in pieces, each with its own send() (and no delay of the
// kernel's, so they tend to arrive apart).
inline void SendInPieces(int fd, const std::vector<std::string>& pieces) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const std::string& piece : pieces) SendAll(fd, piece);
}

inline std::vector<std::string> OneByteEach(std::string_view text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

// Cut before and after every CR and LF.
inline std::vector<std::string> CutAtLineEnds(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    bool end = c == '\r' || c == '\n';
    if (end && !pieces.back().empty()) pieces.emplace_back();
    pieces.back() += c;
    if (end) pieces.emplace_back();
  }
  if (pieces.back().empty()) pieces.pop_back();
  return pieces;
}

class RawServer {
 public:
  // (connection, index of the connection from 0). The connection is shut down
  // when the server ends, which ends a script waiting on it.
  using Script = std::function<void(int, int)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (current_ >= 0) shutdown(current_, SHUT_RDWR);
    }
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (!Track(fd)) {
        close(fd);
        return;
      }
      script_(fd, accepted_++);
      Track(-1);
      close(fd);
    }
  }

  bool Track(int fd) {
    std::lock_guard lock(mu_);
    current_ = fd;
    return !stopping_;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  int current_ = -1;  // the connection being served
  std::thread thread_;
};

// Answers every request on a connection with `answer` until the peer closes.
inline RawServer::Script AnswerEach(std::string answer, std::vector<std::string>* seen = nullptr) {
  return [answer = std::move(answer), seen](int fd, int) {
    while (std::optional<std::string> request = ReadRequest(fd)) {
      if (seen != nullptr) seen->push_back(*request);
      SendAll(fd, answer);
    }
  };
}

inline constexpr std::string_view kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class HttpTransportTest : public ::testing::Test {
 protected:
  core::Result<HttpResponse> Get(const std::string& url, std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.url = url;
    return transport_.Send(ctx_, request);
  }

  core::Context ctx_ = core::Context::Background();
  HttpTransport transport_;
};

}  // namespace cloud::testing
