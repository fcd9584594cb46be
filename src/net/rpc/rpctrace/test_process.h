// What the trace-record tests share: the process brought up once, and the
// "BUG: " records caught with the file they are attributed to.
#pragma once

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/sink.h"
#include "base/velmor/init.h"
#include "core/fileutil.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "perftools/tracing/proto/traceconfig.pb.h"

namespace rpctrace::testing_process {

// Records of one severity with the file they are attributed to.
struct Record {
  std::string file;
  std::string message;
  bool operator==(const Record&) const = default;
};
class RecordSink final : public logging::TextSink {
 public:
  explicit RecordSink(logging::Severity severity) : severity_(severity) {}
  logging::EmitResult Emit(const logging::Meta& meta, std::string_view line) override {
    const size_t at = line.find("] ");
    if (meta.severity == severity_ && at != std::string_view::npos) {
      const std::string message(line.substr(at + 2, line.size() - at - 3));
      if (message.starts_with("BUG: ")) {
        std::lock_guard lock(mu_);
        records_.push_back({std::string(meta.file), message});
      }
    }
    return {.count = line.size(), .error = {}};
  }
  bool Enabled(const logging::Meta&) override { return true; }
  std::vector<Record> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  logging::Severity severity_;
  std::mutex mu_;
  std::vector<Record> records_;
};

inline RecordSink& Errors() {
  static auto* sink = new RecordSink(logging::Severity::kError);
  return *sink;
}
inline RecordSink& Infos() {
  static auto* sink = new RecordSink(logging::Severity::kInfo);
  return *sink;
}

// The sidecar's socket path of this process.
inline const std::string& SidecarSocket() {
  static const core::TempDir dir("rpctrace_test");
  static const std::string path = dir.path() + "/sock";
  return path;
}

// The trace configuration of the process's sink: its log files go to a
// temporary directory of the test, removed when the process exits.
inline const std::string& TraceConfigFile() {
  static const core::TempDir dir("rpctrace_trace");
  static const std::string path = dir.path() + "/trace_config.proto";
  return path;
}

// Brings the process up once, outside a cluster task, at verbosity 2, with a
// sidecar at SidecarSocket() and the trace sink on; the templates are parsed
// at init.
inline void StartProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::ScopedEnv srcdir("TEST_SRCDIR", "/src");
    core::ScopedEnv handle("PELLAR_TASK_HANDLE", nullptr);
    core::ScopedEnv ports("PELLAR_TASK_HOSTPORTS", nullptr);
    core::ScopedEnv optOut("ENVELOPE_OPT_OUT", nullptr);
    core::ScopedEnv bootstrap("ENVELOPE_BOOTSTRAP_SOCKET_PATH", SidecarSocket().c_str());
    // Made before the inits add the exit hooks, so that it is removed after
    // their last flush into it.
    static_cast<void>(TraceConfigFile());
    InitRpctrace();
    perftools::tracing::TraceConfig config;
    config.set_version(1);
    config.set_base_dir(std::string(core::DirPart(TraceConfigFile())));
    config.set_max_file_size_mb(1);
    config.set_max_active_files(2);
    std::ofstream(TraceConfigFile(), std::ios::binary) << config.SerializeAsString();
    if (flag::Set("trace_log_config_file", TraceConfigFile())) std::abort();
    logging::RegisterTextSink(Errors());
    logging::RegisterTextSink(Infos());
    const char* argv[] = {"rpctrace_test", "--logtostderr", "--v=2", nullptr};
    velmor::Init(3, const_cast<char**>(argv));
  });
}

}  // namespace rpctrace::testing_process
