// The binary log: a stream of serialised entries of one severity, written as
// framed records to files on disk (the default), handed in batches to a sink
// of the local sidecar, or written nowhere. Every file and every batch begins
// with a header entry describing the process. The RPC core's binary RPC log is
// its user; it serialises Write and Flush (a Log is not safe for concurrent
// use).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace google::protobuf {
class Any;
}
namespace perftools::tracing {
class ProcessInfo;
}
namespace file::logging {
class BinaryLogEntry;
class BinaryLogEntry_Header;
}

namespace binarylog {

// Delivers one packed batch (an Any holding a BinaryLogRecords) to the sidecar.
class EnvSink {
 public:
  virtual ~EnvSink() = default;
  virtual core::Error Put(const google::protobuf::Any& batch, core::Time t) = 0;
};

// Makes the sidecar sink for a log name and process description. The default
// fails with "envelope binary logs hooks are not installed".
using EnvSinkFactory =
    core::Result<std::shared_ptr<EnvSink>>(std::string_view name, const perftools::tracing::ProcessInfo& info);
core::Replaceable<EnvSinkFactory>& NewEnvSink();

// Whether the process may log without a disk, asked before the sidecar route
// is made. Replaced only by this component's tests.
core::Replaceable<bool()>& disklessMode();

// A route: where the entries of a log go.
class recordWriter {
 public:
  virtual ~recordWriter() = default;
  virtual core::Error Flush() = 0;
  virtual core::Error WriteRecord(const file::logging::BinaryLogEntry& header,
                                  const file::logging::BinaryLogEntry& record, core::Time t) = 0;
  // The name of the open record file; empty for other routes and while no
  // file is open.
  virtual std::string filename() const { return {}; }
};

class Log {
 public:
  // With `addHostIP`, the header's HostIP (the host's first local IPv4
  // address) is looked up when the first entry is written.
  Log(std::unique_ptr<recordWriter> w, std::unique_ptr<file::logging::BinaryLogEntry_Header> header,
      bool addHostIP = false);
  ~Log();

  // Builds and writes one entry at time t. An absent msg leaves the payload
  // field absent; an empty one writes it empty.
  core::Error Write(uint64_t threadID, uint64_t globalID, uint64_t rpcID, std::optional<std::string_view> msg,
                    std::string_view msgType, core::Time t);
  // Flushes the route.
  core::Error Flush();

  recordWriter& route() { return *w_; }

 private:
  std::unique_ptr<recordWriter> w_;
  std::unique_ptr<file::logging::BinaryLogEntry_Header> header_;  // none for the route nowhere
  bool addHostIP_;
};

// Makes a log of `severity` (0 INFO .. 3 FATAL) and chooses its route. Never
// fails: an unusable route gives a log that writes nothing.
std::unique_ptr<Log> New(int severity);

// Declares the flags, records the command line, build texts and host name,
// and registers both entry schemas.
void InitBinarylog();

}  // namespace binarylog
