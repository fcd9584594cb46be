// Starting and stopping the stand-in's servers.
#include "standin.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "core/format.h"
#include "kms_service.h"
#include "services.h"
#include "velmor/cloud/kms_schema.h"

namespace standin {
namespace {

// Runs the REST servers and one gRPC server over a single Backend, each on its own loopback port.
// Start fills the backend with state, options, faults and log before any server exists; StartRest
// then binds each REST service in turn, gives it a thread and waits until it runs, and StartKms
// adds key management. The chosen ports collect in ports_, which PortsText prints. Stop ends the
// servers and joins the threads, and the destructor calls it too, so a Start that fails halfway
// still cleans up.
constexpr const char* kLoopback = "127.0.0.1";
// An idle keep-alive connection holds a worker until it times out: enough
// workers that a client opening a few connections never waits for one.
constexpr size_t kThreadsPerService = 16;
constexpr time_t kKeepAliveSeconds = 1;

// Waits until the server accepts requests; false when its loop ended first.
bool WaitUntilRunning(const httplib::Server& server, const std::atomic<bool>& ended) {
  while (!server.is_running()) {
    if (ended.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<Standin>> Standin::Start(State state, const StandinConfig& config) {
  velmor::cloud::InitKmsSchema();
  std::unique_ptr<Standin> s(new Standin());
  s->backend_.state = std::move(state);
  s->backend_.options = config.options;
  s->backend_.options.tls = !config.tls_cert.empty();
  // Both empty or both set pass; a certificate "c.pem" with an empty key compares false with true
  // and is refused.
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return core::New("a TLS certificate needs its key, and a key its certificate");
  }
  if (!config.fault_file.empty()) {
    if (core::Error err = s->backend_.faults.Load(config.fault_file)) return err;
  }
  if (!config.request_log.empty()) {
    if (core::Error err = s->backend_.log.Open(config.request_log)) return err;
  }
  if (core::Error err = s->StartRest(config)) return err;
  if (core::Error err = s->StartKms()) return err;
  return s;
}

core::Error Standin::StartRest(const StandinConfig& config) {
  for (auto make : {&OAuthService, &ServiceUsageService, &StorageService, &IamService, &ResourceManagerService,
                    &StorageTransferService, &ApplianceService}) {
    services_.push_back(std::make_unique<RestService>(make()));
    const RestService& service = *services_.back();
    std::unique_ptr<httplib::Server> server;
    if (backend_.options.tls) {
      auto tls = std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
      if (!tls->is_valid()) {
        return core::New(core::Sprintf("cannot use TLS certificate %q with key %q", config.tls_cert, config.tls_key));
      }
      server = std::move(tls);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    server->new_task_queue = [] { return new httplib::ThreadPool(kThreadsPerService); };
    // Answers go out at once instead of waiting for the client's delayed ack.
    server->set_tcp_nodelay(true);
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    Mount(*server, service, backend_);
    // Binding here rather than in the thread makes the port known, and a failure reportable,
    // before anything runs.
    const int port = server->bind_to_any_port(kLoopback);
    if (port < 0) return core::New(core::Sprintf("cannot listen for %s on %s", service.name, kLoopback));
    ports_[service.name] = port;
    httplib::Server* raw = server.get();
    // servers_ owns the server before its thread exists, so Stop can reach it after a later
    // failure; raw stays valid as the vector grows, since only the unique_ptr moves.
    servers_.push_back(std::move(server));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([raw, ended] {
      raw->listen_after_bind();
      ended->store(true);
    });
    // Stop relies on this wait: httplib's stop() has no effect on a server that isn't running yet,
    // and the join would then hang.
    if (!WaitUntilRunning(*raw, *ended)) return core::New(core::Sprintf("cannot serve %s", service.name));
  }
  return {};
}

core::Error Standin::StartKms() {
  // gRPC keeps a plain pointer to the service, so kms_ must outlive grpc_server_; the member order
  // in the class ensures it.
  kms_ = std::make_unique<KmsService>(backend_);
  grpc::ServerBuilder builder;
  int port = 0;
  // Plaintext: the key-management client speaks plaintext to a loopback target.
  builder.AddListeningPort(core::Sprintf("%s:0", kLoopback), grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(kms_.get());
  grpc_server_ = builder.BuildAndStart();
  if (!grpc_server_ || port == 0) return core::New(core::Sprintf("cannot listen for kms on %s", kLoopback));
  ports_["kms"] = port;
  return {};
}

std::string Standin::PortsText() const {
  std::string text;
  for (const auto& [name, port] : ports_) text += core::Sprintf("%s=%d\n", name, port);
  return text;
}

void Standin::Stop() {
  // A second join would throw, and the destructor runs this again after an explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  backend_.faults.Release();  // held requests must not keep a server thread
  // All servers are told to stop before the first join, so they wind down side by side.
  for (auto& server : servers_) server->stop();
  for (std::thread& t : threads_) t.join();
  if (grpc_server_) grpc_server_->Shutdown();
}

Standin::~Standin() { Stop(); }

core::Error WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    // A failed open also leaves the stream in error, so this one check covers opening and writing;
    // the block then closes the file before the rename.
    if (!out.flush()) return core::New(core::Sprintf("cannot write %q", temp));
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    return core::New(core::Sprintf("cannot rename %q to %q", temp, path));
  return {};
}

}  // namespace standin
