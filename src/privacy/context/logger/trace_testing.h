// For tests of the privacy context's trace writers: the process brought up
// once with the trace sink on, and a span whose annotations can be read back.
#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/temp_dir.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/proto/traceconfig.pb.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace trace_testing {

// Runs `init` and velmor::Init once, with the trace sink writing to a
// temporary directory, removed when the process exits.
template <typename F>
void StartProcess(F init) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Made before the inits add the exit hooks, so that it is removed after
    // their last flush into it.
    static const core::TempDir dir("privacy_trace");
    init();
    logging::InitLog();
    perftools::tracing::TraceConfig config;
    config.set_version(1);
    config.set_base_dir(dir.path());
    config.set_max_file_size_mb(1);
    config.set_max_active_files(2);
    const std::string path = dir.path() + "/trace_config.proto";
    std::ofstream(path, std::ios::binary) << config.SerializeAsString();
    ASSERT_FALSE(flag::Set("trace_log_config_file", path));
    const char* argv[] = {"privacy_trace_test", nullptr};
    velmor::Init(1, const_cast<char**>(argv));
  });
  ASSERT_TRUE(tracesink::TracingIsOn());
}

// The message sets that the fillers logged on `channel` of `span` build, in
// order; annotations of other kinds are skipped.
inline std::vector<proto2::bridge::MessageSet> Filled(trace::Span& span, trace::Chan channel) {
  std::vector<proto2::bridge::MessageSet> out;
  std::lock_guard lock(span.mu_);
  for (const auto& annotation : span.annotation_[channel]) {
    EXPECT_EQ(annotation.key, "");
    if (const auto* filler = std::get_if<trace::Filler>(&annotation.value)) {
      (*filler)(out.emplace_back());
    }
  }
  return out;
}

// The labels of the privacy-context snapshots on channel 0 of `span`, in
// order.
inline std::vector<std::string> SnapshotLabels(trace::Span& span) {
  std::vector<std::string> out;
  for (const auto& set : Filled(span, 0)) {
    out.push_back(set.GetExtension(privacy::context::PrivacyContextTraceInfo::message_set_extension).label());
  }
  return out;
}

}  // namespace trace_testing
