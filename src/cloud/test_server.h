// A loopback HTTP (or HTTPS) server for the cloud tests: records every request
// and answers through a handler the test sets.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloud::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer() : TestServer(std::make_unique<httplib::Server>(), "http") {}
  // Serves HTTPS with the PEM certificate chain and key in these files.
  TestServer(const std::string& cert_file, const std::string& key_file)
      : TestServer(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str()), "https") {}
  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  TestServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.target, req.headers, req.body});
        handler = handler_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    server_->Get(".*", record);
    server_->Post(".*", record);
    server_->Put(".*", record);
    // The socket listens once bound; connections wait in its backlog until
    // the accept loop runs.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends an accept loop that has started.
    while (!server_->is_running()) std::this_thread::yield();
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace cloud::testing
