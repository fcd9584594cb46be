// The trace daemon's side of the trace sink: the trace configuration and its
// health check, the naming, reuse, creation and locking of trace log files, the
// log-file writer, and the record envelope around every trace log record. All
// of it runs on the sink's writer task, except buildRecord, which producers and
// the start-up hook also call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace perftools::tracing {
class TraceConfig;
}  // namespace perftools::tracing

namespace recordio {
class Writer;
}  // namespace recordio

namespace tracesink {

// The encoded record envelope: a message set holding the metadata item (the
// clock's time and the process identifier) and `payload` under its message-set
// extension number `extension`. A payload with a required field unset is
// refused with the missing fields, before any encoding.
core::Result<std::string> buildRecord(int extension, const google::protobuf::Message& payload);

// The configuration in the file at `path`, once it decodes and the log files
// pass the health check. A read error comes back unchanged (a missing file
// carries ENOENT for the caller to tell apart).
core::Result<perftools::tracing::TraceConfig> loadConfig(std::string_view path);

// The names matching "<base_dir>/<log_basename>.*", sorted.
core::Result<std::vector<std::string>> logFiles(const perftools::tracing::TraceConfig& config);

// Nil while the log files are no more than max_active_files and their total
// size stays below max_active_files × max_file_size_mb MiB (both in bytes).
core::Error tracingdHealthy(const perftools::tracing::TraceConfig& config);

// A log file opened for this process's records, locked and positioned at its
// end, with the size limit in bytes.
struct openedLog {
  core::UniqueFd f;
  std::string name;
  int64_t maxFileSize = 0;
};

// Reuses an unlocked existing file within the size limit, or creates a new one.
core::Result<openedLog> openLog(std::string_view configPath);

// The random source of the first number openLog tries; defaults to
// core::RandomOp().
core::Replaceable<uint64_t()>& RandomOp();

// The non-blocking whole-file write lock; the refusal as the system's error.
core::Error lockf(int fd);

// Writes the process description record and flushes the writer.
core::Error writeProcessInfo(recordio::Writer& w, std::string_view processInfo);

// One open trace log file of the writer task.
class logFile {
 public:
  explicit logFile(openedLog opened);
  ~logFile();
  logFile(const logFile&) = delete;
  logFile& operator=(const logFile&) = delete;

  core::Error writeRecord(std::string_view record);
  // True once this opening has written more than the size limit.
  bool shouldRolloverNewFile() const;
  // Writes out buffered records and synchronises the file, when records were
  // written since the last successful flush.
  core::Error flush();
  // Flushes, then closes the file; the flush's error.
  core::Error close();

  recordio::Writer& writer() { return *w_; }
  const std::string& name() const { return name_; }
  bool isOpen() const { return f_.valid(); }

 private:
  class fdOutput;

  core::UniqueFd f_;
  std::string name_;
  int64_t maxFileSize_;
  std::unique_ptr<fdOutput> out_;
  std::unique_ptr<recordio::Writer> w_;  // over out_
  bool needsFlush_ = false;
};

}  // namespace tracesink
