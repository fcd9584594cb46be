// The binary log's routes, its header and entries, and its static state.
#include "file/logging/binarylog.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "base/build/build_info.h"
#include "base/envaddr/envaddr.h"
#include "base/envbool/envbool.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_file.h"
#include "base/log/log_init.h"
#include "base/log/settings.h"
#include "core/component.h"
#include "core/env.h"
#include "core/format.h"
#include "core/syserror.h"
#include "file/logging/blog.pb.h"
#include "file/logging/blog_records.pb.h"
#include "net/proto2/proto/schema_link.h"
#include "net/util/localip/localip.h"
#include "perftools/tracing/processinfo/processinfo.h"
#include "privacy/ptoken/public/core/ptoken_schema.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "util/recordio/recordio.h"

namespace binarylog {
namespace {

using file::logging::BinaryLogEntry;
using Header = file::logging::BinaryLogEntry_Header;

// A sidecar batch is handed on once it grows past this many bytes.
constexpr int64_t kMaxBatchBytes = 524288;
constexpr int64_t kSecond = 1'000'000'000;

// Fixed during static initialisation.
struct State {
  std::string commandLine;
  std::string buildTimestamp;
  std::string buildInfo;
  std::string hostname;
  // Both pointers refer to the flags' own values, so the setting is read when a log is made or a
  // file is opened. They are null until InitBinarylog has run, which must therefore come before
  // New.
  bool* useEnvelope = nullptr;
  std::string* dir = nullptr;
};
// Never deleted, so logs that still write during process exit can use it.
State& state() {
  static auto* s = new State;
  return *s;
}

int64_t unixNanos(core::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// Whole seconds (floor) and the nanoseconds in [0, 1e9).
int64_t unixSeconds(core::Time t) {
  const int64_t ns = unixNanos(t);
  // Integer division truncates toward zero, so a negative remainder needs one second less. For -1
  // ns the quotient is 0 and the remainder -1, which gives second -1; the nanoseconds left over
  // are then 999,999,999.
  return ns / kSecond - (ns % kSecond < 0 ? 1 : 0);
}

// The tag is passed to logging::Create for each new record file. Severities outside 0 to 3 give an
// empty tag.
std::string tagOf(int severity) {
  switch (severity) {
    case 0: return "BINARY_INFO";
    case 1: return "BINARY_WARNING";
    case 2: return "BINARY_ERROR";
    case 3: return "BINARY_FATAL";
    default: return "";
  }
}

// An open file as the record writer's output.
class fileOutput : public recordio::Output {
 public:
  // Takes ownership of the descriptor, which is closed by Close() or, failing that, by the
  // destructor.
  explicit fileOutput(logging::CreatedFile f) : f_(std::move(f)) {}
  ~fileOutput() override {
    if (f_.fd >= 0) ::close(f_.fd);
  }
  recordio::WriteOutcome Write(std::string_view data) override {
    // A write may take only part of the data. If 60 of 100 bytes go out, the next round writes 40
    // from offset 60. An interrupted call is repeated without moving on, and another failure
    // reports how many bytes were already written.
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(f_.fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, core::PathError("write", f_.path, errno)};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  core::Error Sync() { return ::fsync(f_.fd) == 0 ? core::Error() : core::PathError("sync", f_.path, errno); }
  core::Error Close() {
    // The member is cleared before closing, so the destructor does not close the same number
    // again, even when close reports an error. By then the number could belong to another file.
    const int fd = std::exchange(f_.fd, -1);
    return ::close(fd) == 0 ? core::Error() : core::PathError("close", f_.path, errno);
  }

 private:
  logging::CreatedFile f_;
};

// An in-memory buffer as the record writer's output.
class bufferOutput : public recordio::Output {
 public:
  recordio::WriteOutcome Write(std::string_view data) override {
    bytes.append(data);
    return {data.size(), {}};
  }
  std::string bytes;
};

core::Error writeEntry(recordio::Writer& w, const BinaryLogEntry& entry) {
  std::string bytes;
  // Serialisation fails when a required field is unset; the record writer is not touched in that
  // case.
  if (!entry.SerializeToString(&bytes)) return core::New("proto: cannot marshal BinaryLogEntry: required fields not set");
  return w.WriteRecord(bytes).error();
}

// Record files: one open file at a time, rotated by size once a later clock
// second has begun.
class recordIOWriter : public recordWriter {
 public:
  explicit recordIOWriter(int severity) : severity_(severity) {}

  core::Error WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& record, core::Time t) override {
    // The file is created by the first entry, so a log without entries leaves no file behind. When
    // creation fails, w_ stays empty and the next entry tries again.
    if (!w_) {
      core::Result<logging::CreatedFile> created = logging::Create(tagOf(severity_), t, *state().dir);
      if (!created.ok()) return created.error();
      // Copied before the move below hands the path and descriptor to the output.
      filename_ = created->path;
      // The output must exist before the record writer, which is built over it.
      f_ = std::make_unique<fileOutput>(std::move(*created));
      w_ = recordio::NewWriter(*f_);
      opened_ = t;
      if (core::Error err = writeEntry(*w_, header)) return core::Errorf("binarylog: can't marshal record header: %v", err);
    }
    if (core::Error err = writeEntry(*w_, record)) return core::Errorf("binarylog: can't marshal record: %v", err);
    // Checked after the entry is written, so the entry that crosses the limit still belongs to the
    // old file. Past the limit, the file stays open until the clock second changes as well.
    if (static_cast<uint64_t>(w_->ApproximateSize()) >= logging::CurrentSettings().max_size && laterSecond(t)) {
      return rotate();
    }
    return {};
  }

  core::Error Flush() override { return w_ ? w_->Flush() : core::Error(); }
  std::string filename() const override { return w_ ? filename_ : std::string(); }

 private:
  // Whether t lies in a later clock second than the file's opening time; until
  // then a file grows past the size limit, so no two files of one severity
  // would get the same name.
  bool laterSecond(core::Time t) const {
    // The whole seconds matter, not the time passed: opened at 10.9 s, an entry at 11.1 s
    // qualifies after 0.2 s, while opened at 10.2 s, one at 10.8 s does not.
    return t - opened_ > std::chrono::seconds(1) || unixSeconds(t) != unixSeconds(opened_);
  }

  // Closes the file; the next entry opens a new one. The first failure of the
  // flush, the sync and the close is returned: entries still buffered may be
  // lost, and the caller must hear of it.
  core::Error rotate() {
    core::Error err = w_->Flush();
    // The sync runs whatever the flush gave, as the close does after it; the condition only
    // decides whether this is the first error to keep.
    if (core::Error sync = f_->Sync(); !err) err = sync;
    if (core::Error close = f_->Close(); !err) err = close;
    // The writer goes before the output it refers to. With w_ empty, the next WriteRecord opens a
    // file and writes the header again.
    w_.reset();
    f_.reset();
    return err;
  }

  int severity_;
  std::string filename_;
  std::unique_ptr<fileOutput> f_;        // none while no file is open
  std::unique_ptr<recordio::Writer> w_;  // over f_; destroyed first
  core::Time opened_{};
};

// Sidecar batches: one open batch at a time, handed on past kMaxBatchBytes or
// at Flush.
class envelopeWriter : public recordWriter {
 public:
  envelopeWriter(std::shared_ptr<EnvSink> sink, int severity) : sink_(std::move(sink)), severity_(severity) {}

  // The entry's time is ignored: batches are cut by size or by Flush, not by the clock.
  core::Error WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& record, core::Time) override {
    if (!w_) {
      b_ = std::make_unique<bufferOutput>();
      w_ = recordio::NewWriter(*b_);
      if (core::Error err = writeEntry(*w_, header)) return core::Errorf("binarylog: can't marshal record header: %v", err);
    }
    if (core::Error err = writeEntry(*w_, record)) return core::Errorf("binarylog: can't marshal record: %v", err);
    // The limit is tested after the entry is added, so a batch may exceed 524288 bytes by part of
    // its last entry, and one of exactly that size stays open.
    if (w_->ApproximateSize() > kMaxBatchBytes) return Flush();
    return {};
  }

  core::Error Flush() override {
    // Without an open batch nothing is sent, so repeated flushes produce no empty batches.
    if (!w_) return {};
    // On this error the writer and buffer are kept, so the batch stays open.
    if (core::Error err = w_->Flush()) return core::Errorf("binarylog: can't flush recordio buffer: %v", err);
    // The batch is closed before it is packed and delivered. The next entry thus starts a new one
    // with its own header, even if packing or Put fails; the failed batch is not kept for another
    // attempt.
    w_.reset();
    const std::unique_ptr<bufferOutput> b = std::move(b_);
    file::logging::BinaryLogRecords records;
    records.set_log_severity(severity_);
    records.set_records(std::move(b->bytes));
    google::protobuf::Any packed;
    if (!packed.PackFrom(records)) {
      return core::Errorf("binarylog: can't marshal binlog records: %v", core::New("proto: cannot marshal BinaryLogRecords"));
    }
    // The sink gets the time of delivery, not that of an entry in the batch.
    return sink_->Put(packed, core::Now());
  }

 private:
  std::shared_ptr<EnvSink> sink_;
  int severity_;
  std::unique_ptr<bufferOutput> b_;  // none between batches
  std::unique_ptr<recordio::Writer> w_;
};

// Reports success for everything, so callers need no special case when logging is off.
class nullWriter : public recordWriter {
 public:
  core::Error Flush() override { return {}; }
  core::Error WriteRecord(const BinaryLogEntry&, const BinaryLogEntry&, core::Time) override { return {}; }
};

bool diskAvailable() {
  const bool diskless = envbool::envBool("VELMOR_DISKLESS_MODE", false);
  // The disk is ruled out only when both hold: VELMOR_DISKLESS_MODE is true and PELLAR_TASK_HANDLE
  // is not empty. Either one alone leaves the disk route in use.
  return !(diskless && !core::Getenv("PELLAR_TASK_HANDLE").empty());
}

core::Result<std::unique_ptr<recordWriter>> newEnvelopeWriter(int severity) {
  // New comes here only with the envelope flag set, and the default disklessMode() answers true
  // for that flag. So only a replaced hook can refuse at this point.
  if (!disklessMode()()) return core::New("binarylog: can't enable diskless mode");
  const processinfo::Description description = processinfo::New();
  core::Result<std::shared_ptr<EnvSink>> sink = NewEnvSink()("/binary_info", description.info);
  if (!sink.ok()) return sink.error();
  return std::unique_ptr<recordWriter>(std::make_unique<envelopeWriter>(std::move(*sink), severity));
}

// The header without its address: the log looks that up with its first entry
// (setHostIP), since a log that writes nothing never shows its header.
std::unique_ptr<Header> newHeader() {
  auto h = std::make_unique<Header>();
  const State& s = state();
  h->set_commandline(s.commandLine);
  h->set_buildtimestamp(s.buildTimestamp);
  h->set_buildinfo(s.buildInfo);
  h->set_hostname(s.hostname);
  return h;
}

void setHostIP(Header& h) {
  // Only the first local address is considered. With no address, or one that does not convert to
  // 32 bits, the field stays unset and the entry is still written.
  if (const std::vector<localip::IP> ips = localip::LocalIPs(); !ips.empty()) {
    if (core::Result<uint32_t> ip = ipaddress::ToUint32(ips.front()); ip.ok()) h.set_hostip(*ip);
  }
}

}  // namespace

core::Replaceable<EnvSinkFactory>& NewEnvSink() {
  static auto* op = new core::Replaceable<EnvSinkFactory>(
      [](std::string_view, const perftools::tracing::ProcessInfo&) -> core::Result<std::shared_ptr<EnvSink>> {
        return core::New("envelope binary logs hooks are not installed");
      });
  return *op;
}

core::Replaceable<bool()>& disklessMode() {
  static auto* op = new core::Replaceable<bool()>([] {
    // The flag alone is enough; without it, both envaddr and the environment variable must agree.
    if (*state().useEnvelope) return true;
    return envaddr::Enabled() && envbool::envBool("VELMOR_DISKLESS_MODE", false);
  });
  return *op;
}

Log::Log(std::unique_ptr<recordWriter> w, std::unique_ptr<Header> header, bool addHostIP)
    : w_(std::move(w)), header_(std::move(header)), addHostIP_(addHostIP) {}
Log::~Log() = default;

core::Error Log::Write(uint64_t threadID, uint64_t globalID, uint64_t rpcID, std::optional<std::string_view> msg,
                       std::string_view msgType, core::Time t) {
  // Whole seconds plus the nanoseconds as a fraction, added in that order.
  const int64_t seconds = unixSeconds(t);
  // The floor above keeps this in [0, 1e9) before the epoch too: 1.5 s before it gives seconds -2
  // and nanos 500,000,000, so the timestamp is -1.5.
  const int64_t nanos = unixNanos(t) - seconds * kSecond;
  const double timestamp = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;

  // The exchange clears the request at once, so the lookup runs a single time even if it finds no
  // address.
  if (header_ && std::exchange(addHostIP_, false)) setHostIP(*header_);
  // Built for every entry, because only the route knows whether it is about to start a file or
  // batch and needs it. Its timestamp is that of the entry which opens the file or batch.
  BinaryLogEntry header;
  header.set_timestamp(timestamp);
  if (header_) *header.mutable_header() = *header_;

  BinaryLogEntry record;
  record.set_timestamp(timestamp);
  record.set_threadid(threadID);
  record.set_transactionid(globalID);
  record.set_parentrpcid(rpcID);
  record.set_embeddedtype(std::string(msgType));
  if (msg) record.set_embeddedmessage(std::string(*msg));
  return w_->WriteRecord(header, record, t);
}

core::Error Log::Flush() { return w_ ? w_->Flush() : core::Error(); }

std::unique_ptr<Log> New(int severity) {
  std::unique_ptr<recordWriter> route;
  // The envelope flag decides alone: if the sidecar route cannot be made, the log does not fall
  // back to disk but ends up writing nothing.
  if (*state().useEnvelope) {
    core::Result<std::unique_ptr<recordWriter>> env = newEnvelopeWriter(severity);
    if (env.ok()) {
      route = std::move(*env);
      logging::V(2).Info("Starting envelope-based binary logging");
    } else {
      logging::Warningf("Can't create envelope-backed binary log writer: %v", env.error());
    }
  } else if (diskAvailable()) {
    route = std::make_unique<recordIOWriter>(severity);
    logging::V(2).Info("Starting disk-based binary logging");
  }
  if (!route) {
    logging::V(2).Info("Disabled binary logging.");
    // The null header also makes Write skip the address lookup.
    return std::make_unique<Log>(std::make_unique<nullWriter>(), nullptr);
  }
  return std::make_unique<Log>(std::move(route), newHeader(), /*addHostIP=*/true);
}

void InitBinarylog() {
  PRENDIX_COMPONENT_INIT("file/logging") {
    flag::InitFlag();
    logging::InitLog();
    envaddr::InitEnvaddr();
    processinfo::InitProcessinfo();
    ptoken::InitPTokenSchema();
    datapol::InitDatapolAnnotations();
    proto2::KeepLinked(descriptor_table_file_2flogging_2fblog_2eproto);
    proto2::KeepLinked(descriptor_table_file_2flogging_2fblog_5frecords_2eproto);

    State& s = state();
    // The environment supplies only the default, read once here; the flag's value is read through
    // the pointer each time New runs.
    s.useEnvelope = &flag::Bool(
        "binarylog_to_envelope", envbool::envBool("DEFAULT_BINARYINFO_TO_ENVELOPE", false),
        "Should we create a logger to send binary logs to remote logging service in envelope.  The default is false "
        "unless the environment variable DEFAULT_BINARYINFO_TO_ENVELOPE is set to true. (Tests that opt in to "
        "envelope logging set this variable to true.)");
    s.dir = &flag::String("blog_dir", "",
                          "If specified, binary log files are written into this directory instead of the default "
                          "logging directory.  BINARY_TRACE files are not affected by this flag.");
    s.commandLine = processinfo::commandLine();
    s.buildTimestamp = build::TimePST();
    s.buildInfo = build::Values().build_info;
    core::Result<std::string> host = localip::HostnameOp()();
    // A failed host name lookup leaves the name empty and does not stop the component from coming
    // up.
    s.hostname = host.ok() ? *host : "";
  };
}

}  // namespace binarylog
