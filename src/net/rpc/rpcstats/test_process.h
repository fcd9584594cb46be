// For the page tests: the test process, brought up once for every test file
// of the component, outside a cluster task and with a sidecar socket, and the
// sinks that keep its WARNING and ERROR records.
#pragma once

#include <mutex>
#include <string>

#include "base/log/captured_messages.h"
#include "base/velmor/init.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "net/rpc/rpcstats/rpcstats.h"

namespace rpcstats::testing_page {

inline logging::CapturedMessages& Warnings() {
  static auto* sink = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kWarning; });
  return *sink;
}

inline logging::CapturedMessages& Errors() {
  static auto* sink = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kError; });
  return *sink;
}

// The sidecar's socket path of this process.
inline const std::string& SidecarSocket() {
  static const core::TempDir dir("rpcstats_test");
  static const std::string path = dir.path() + "/sock";
  return path;
}

// Brings the process up once; the templates are parsed at init.
inline void StartProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::ScopedEnv srcdir("TEST_SRCDIR", "/src");
    core::ScopedEnv handle("PELLAR_TASK_HANDLE", nullptr);
    core::ScopedEnv ports("PELLAR_TASK_HOSTPORTS", nullptr);
    core::ScopedEnv optOut("ENVELOPE_OPT_OUT", nullptr);
    core::ScopedEnv bootstrap("ENVELOPE_BOOTSTRAP_SOCKET_PATH", SidecarSocket().c_str());
    InitRpcstats();
    logging::RegisterTextSink(Warnings());
    logging::RegisterTextSink(Errors());
    const char* argv[] = {"rpcstats_test", "--logtostderr", nullptr};
    velmor::Init(2, const_cast<char**>(argv));
  });
}

}  // namespace rpcstats::testing_page
