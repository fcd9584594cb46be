// The cloud stand-in: every REST service on its own loopback port (as the real
// services have their own hosts), key management over gRPC, all over one
// shared in-memory state. Ports are chosen by the system (port 0).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "rest_frame.h"

namespace httplib {
class Server;
}
namespace grpc {
class Server;
}

namespace standin {

class KmsService;

struct StandinConfig {
  std::string fault_file;   // empty: no faults
  std::string request_log;  // empty: no log
  std::string tls_cert;     // with tls_key: the REST services speak HTTPS
  std::string tls_key;
  Options options;
};

class Standin {
 public:
  static core::Result<std::unique_ptr<Standin>> Start(State state, const StandinConfig& config);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Ports by service: oauth, serviceusage, storage, iam, resourcemanager,
  // storagetransfer, appliance (REST) and kms (gRPC).
  const std::map<std::string, int>& ports() const { return ports_; }
  // "service=port" lines, one per service.
  std::string PortsText() const;
  Backend& backend() { return backend_; }
  void Stop();

 private:
  Standin() = default;
  core::Error StartRest(const StandinConfig& config);
  core::Error StartKms();

  Backend backend_;
  std::vector<std::unique_ptr<RestService>> services_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<KmsService> kms_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::map<std::string, int> ports_;
  bool stopped_ = false;
};

// Writes `text` to `path` through a temporary file and a rename, so a reader
// polling for the file never sees it half written.
core::Error WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace standin
