// Trace log files: configuration, health, naming, reuse, creation, locking,
// and the envelope of every record.
#include "perftools/tracing/tracesink/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/random.h"
#include "core/syserror.h"
#include "net/proto2/schema_lookup.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/trace_log_entry_metadata.pb.h"
#include "perftools/tracing/proto/traceconfig.pb.h"
#include "util/recordio/recordio.h"

namespace tracesink {
namespace {

using perftools::tracing::TraceConfig;
using perftools::tracing::TraceLogEntryMetadata;

// An attempt can lose a race for a name or a lock to another process; openLog gives up after this
// many.
constexpr int kCreateAttempts = 3;
constexpr int kMiBShift = 20;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// The lock request of every lock: a write lock over the whole file.
const struct flock& lockfData() {
  static const struct flock data = [] {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    // A length of zero means up to the end of the file, however far it grows, so appended records
    // are covered too.
    l.l_len = 0;
    l.l_pid = ::getpid();
    return l;
  }();
  return data;
}

// a × b, held at the 64-bit bounds where it would leave them.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // The true product is negative exactly when the signs differ, which picks the bound. A zero
  // factor cannot overflow and does not get here.
  return (a < 0) != (b < 0) ? kMinInt64 : kMaxInt64;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can overflow only when both terms have the same sign, so the sign of b alone picks the
  // bound.
  return b < 0 ? kMinInt64 : kMaxInt64;
}

// Widened before the shift: 2048 MiB is 2147483648 bytes, already one more than 32 signed bits can
// hold.
int64_t mibToBytes(int32_t mib) { return static_cast<int64_t>(mib) << kMiBShift; }

// Seconds since the Unix epoch: the whole seconds plus the nanoseconds / 1e9.
double unixSeconds(core::Time t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates towards zero, so times before the epoch leave a negative rest. For -1.5 s,
  // the parts -1 and -500000000 become -2 and 500000000, which still add up to -1.5.
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

// The message-set container's descriptor, found by name: its generated code
// would first register every linked file that extends it, for reflection over
// the set, which the envelope does not use.
const google::protobuf::Descriptor* messageSet() {
  static const google::protobuf::Descriptor* const descriptor = proto2::FindMessage("proto2.bridge.MessageSet");
  return descriptor;
}

// Appends one message-set item: `message` under the extension number `number`.
void appendItem(std::string& out, int number, const google::protobuf::MessageLite& message) {
  using google::protobuf::internal::WireFormatLite;
  // Partial serialisation does not check required fields, so buildRecord has to check the payload
  // beforehand.
  const std::string bytes = message.SerializePartialAsString();
  google::protobuf::io::StringOutputStream stream(&out);
  // The stream reserves space in `out` and trims what it did not use when it is destroyed, so the
  // string has its right length only once this function has returned.
  google::protobuf::io::CodedOutputStream coded(&stream);
  // An item is a group: start tag, type number, length-prefixed message, end tag. The number goes
  // first, so a reader knows the type before it meets the bytes.
  coded.WriteTag(WireFormatLite::kMessageSetItemStartTag);
  coded.WriteTag(WireFormatLite::kMessageSetTypeIdTag);
  coded.WriteVarint32(static_cast<uint32_t>(number));
  coded.WriteTag(WireFormatLite::kMessageSetMessageTag);
  coded.WriteVarint32(static_cast<uint32_t>(bytes.size()));
  coded.WriteString(bytes);
  coded.WriteTag(WireFormatLite::kMessageSetItemEndTag);
}

std::string logName(const TraceConfig& config, int64_t n) {
  return core::Sprintf("%s/%s.%d", config.base_dir(), config.log_basename(), n);
}

// An existing log file opened for appending when it can be reused: a regular
// file (never a link, a pipe or a device: the directory is shared), within
// the size limit, not locked by another writer. None otherwise.
core::UniqueFd reuse(const std::string& name, int64_t maxFileSize) {
  struct stat st {};
  // A file of exactly the limit still qualifies. Checking by name first avoids opening files that
  // are already full.
  if (::stat(name.c_str(), &st) != 0 || st.st_size > maxFileSize) return {};
  // O_NONBLOCK keeps the open from hanging on a pipe that has no reader, and O_NOFOLLOW makes it
  // fail on a link.
  core::UniqueFd f(::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return {};
  // Checked again on the descriptor, because the name may have come to mean another file since the
  // stat above.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A file locked by another process is an ordinary case, so it is logged at verbosity 1 and the
  // caller moves on. Returning closes the descriptor.
  if (core::Error err = lockf(f.get())) {
    logging::V(1).Infof("Failed locking %s: %v", name, err);
    return {};
  }
  // The file was opened without O_APPEND, so writing would start at offset 0 and overwrite old
  // records. Seeking after the lock means that no other locking writer can move the end in
  // between.
  if (::lseek(f.get(), 0, SEEK_END) < 0) {
    logging::Warningf("Seek failed: %v", core::PathError("seek", name, errno));
    return {};
  }
  return f;
}

// One creation attempt from a random start number: the new file, or none.
core::Result<core::UniqueFd> createOnce(const TraceConfig& config, std::string& name) {
  // Listed afresh for every attempt, since other processes create files in the same directory.
  core::Result<std::vector<std::string>> files = logFiles(config);
  if (!files.ok()) return files.error();
  const int64_t limit = config.max_active_files();
  // The limit is above zero here: openLog returns before any attempt when the file count, at least
  // 0, reaches it. A random start makes it less likely that processes starting together pick the
  // same name.
  const int64_t start = static_cast<int64_t>(RandomOp()() % static_cast<uint64_t>(limit));
  int64_t n = start;
  name = logName(config, n);
  // Relies on logFiles returning sorted names. With a limit of 4 and a start of 2, the numbers
  // tried are 2, 3, 0 and 1; coming back to 2 means that all are taken.
  while (std::binary_search(files->begin(), files->end(), name)) {
    n = (n + 1) % limit;
    if (n == start) return core::New("maximum number of files already in use");
    name = logName(config, n);
  }
  // O_EXCL makes the open fail if another process has created the name since the listing, so two
  // writers cannot both believe they made it.
  core::UniqueFd f(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // An empty descriptor, unlike an error, tells openLog to try again.
  if (!f.valid()) return core::UniqueFd();
  // Other users' processes reuse these files and the collecting daemon reads
  // them: the creation mask must not narrow the mode.
  if (::fchmod(f.get(), 0666) != 0) logging::Warningf("chmod of %v failed: %v", name, core::PathError("chmod", name, errno));
  // Between the open and this call another process may have found the new file and locked it for
  // reuse.
  if (core::Error err = lockf(f.get())) {
    logging::V(1).Infof("Failed locking %s: %v", name, err);
    return core::UniqueFd();
  }
  return f;
}

}  // namespace

// Wraps a payload and its metadata, the time and the process id, as two items of one message set.
// The bytes are written directly, so the number and type are first checked against the registered
// extensions.
core::Result<std::string> buildRecord(int extension, const google::protobuf::Message& payload) {
  const google::protobuf::FieldDescriptor* field = proto2::FindExtension(messageSet(), extension);
  // Descriptors are compared by address, so the payload must be of the very type registered under
  // that number, not one that merely looks the same.
  if (field == nullptr || field->message_type() != payload.GetDescriptor()) {
    return core::Errorf("no message-set extension %d of type %s", extension, payload.GetDescriptor()->full_name());
  }
  if (!payload.IsInitialized()) {
    return core::Errorf("missing required fields: %s", payload.InitializationErrorString());
  }
  TraceLogEntryMetadata metadata;
  metadata.set_timestamp(unixSeconds(core::Now()));
  metadata.set_global_process_id(globalpid::Get());
  // The items in ascending number, as the set itself writes them; a payload
  // under the metadata's own number takes its place.
  const int metadataNumber = TraceLogEntryMetadata::kMessageSetExtensionFieldNumber;
  std::string record;
  if (metadataNumber < extension) appendItem(record, metadataNumber, metadata);
  appendItem(record, extension, payload);
  if (metadataNumber > extension) appendItem(record, metadataNumber, metadata);
  return record;
}

core::Result<TraceConfig> loadConfig(std::string_view path) {
  core::Result<std::string> bytes = core::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  TraceConfig config;
  // Parsing partially first keeps malformed bytes and missing required fields apart, each with its
  // own error.
  if (!config.ParsePartialFromString(*bytes)) return core::New("proto: cannot parse invalid wire-format data");
  if (!config.IsInitialized()) {
    return core::Errorf("proto: required fields not set: %s", config.InitializationErrorString());
  }
  if (logging::V(1)) logging::V(1).Infof("Trace configuration: %v", config.ShortDebugString());
  // The health check is part of loading, so openLog neither reuses nor creates a file while the
  // directory is over its limits.
  if (core::Error err = tracingdHealthy(config)) return core::Errorf("tracingd is unhealthy: %v", err);
  return config;
}

core::Result<std::vector<std::string>> logFiles(const TraceConfig& config) {
  const std::string pattern = config.base_dir() + "/" + config.log_basename() + ".*";
  glob_t matches{};
  // Sorting is left to std::sort below, whose byte order is the one that the binary search in
  // createOnce expects.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches);
  std::vector<std::string> names;
  // The names are copied because globfree releases the originals.
  if (rc == 0) names.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  ::globfree(&matches);
  // No match is the normal state of a new directory and gives an empty list, not an error.
  if (rc != 0 && rc != GLOB_NOMATCH) return core::Errorf("bad log file pattern %q", pattern);
  std::sort(names.begin(), names.end());
  return names;
}

// Judges the collecting daemon by what it leaves behind: too many files, or too many bytes in
// them, suggest that logs are not being cleared away.
core::Error tracingdHealthy(const TraceConfig& config) {
  core::Result<std::vector<std::string>> files = logFiles(config);
  if (!files.ok()) return files.error();
  const int64_t count = static_cast<int64_t>(files->size());
  // Exactly the maximum still passes, because one of those files may be reusable.
  if (count > config.max_active_files()) {
    return core::Errorf("too many active files (%d > %d)", count, config.max_active_files());
  }
  const int64_t fileLimit = mibToBytes(config.max_file_size_mb());
  int64_t total = 0;
  for (const std::string& name : *files) {
    struct stat st {};
    // A file that cannot be examined counts as full, so doubt pushes the total towards the limit.
    total = saturatingAdd(total, ::stat(name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : fileLimit);
  }
  logging::V(1).Infof("Found %d log files; total size %d", count, total);
  // With 4 files of 10 MiB the limit is 41943040 bytes. A total equal to it already counts as
  // unhealthy, and the saturating product keeps huge settings from wrapping to a small limit.
  const int64_t limit = saturatingMul(config.max_active_files(), fileLimit);
  if (total < limit) return {};
  return core::Errorf("total size of log files too big (%d > %d)", total, limit);
}

core::Replaceable<uint64_t()>& RandomOp() {
  static auto* op = new core::Replaceable<uint64_t()>(core::Random);
  return *op;
}

// Prefers appending to an existing file over making a new one, which keeps the number of files
// down. The result owns the locked descriptor, positioned at the end of the file.
core::Result<openedLog> openLog(std::string_view configPath) {
  core::Result<TraceConfig> config = loadConfig(configPath);
  if (!config.ok()) return config.error();
  core::Result<std::vector<std::string>> files = logFiles(*config);
  if (!files.ok()) return files.error();
  const int64_t maxFileSize = mibToBytes(config->max_file_size_mb());

  for (const std::string& name : *files) {
    // Takes the first usable file in name order; those locked by other processes are passed over.
    if (core::UniqueFd f = reuse(name, maxFileSize); f.valid()) return openedLog{std::move(f), name, maxFileSize};
  }
  // Nothing could be reused, so a new file is needed, and there must be room for it.
  if (static_cast<int64_t>(files->size()) >= config->max_active_files()) {
    return core::New("maximum number of files already in use");
  }
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name;
    core::Result<core::UniqueFd> f = createOnce(*config, name);
    // An error ends the search at once, while an empty descriptor below means a lost race and
    // leads to the next attempt.
    if (!f.ok()) return f.error();
    if (f->valid()) return openedLog{std::move(*f), std::move(name), maxFileSize};
  }
  return core::New("failed creating new file");
}

core::Error lockf(int fd) {
  // F_SETLK fails at once instead of waiting for the holder. Such a lock belongs to the process,
  // and closing any of its descriptors for the file releases it.
  if (::fcntl(fd, F_SETLK, &lockfData()) == 0) return {};
  return core::PathError("lockf", "", errno);
}

core::Error writeProcessInfo(recordio::Writer& w, std::string_view processInfo) {
  if (core::Error err = w.WriteRecord(processInfo).error()) return err;
  // Flushed at once, so the description reaches the output without waiting for later records.
  return w.Flush();
}

// The open file as the record writer's output.
class logFile::fdOutput : public recordio::Output {
 public:
  // Borrows the descriptor, which logFile owns and must keep open for as long as this object
  // writes. The name is copied for use in error messages.
  fdOutput(int fd, std::string_view name) : fd_(fd), name_(name) {}
  recordio::WriteOutcome Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      // One write may take just part of the data: if 60 of 100 bytes go out, the next pass offers
      // the remaining 40. An interrupted call is repeated, and any other error reports how many
      // bytes had been written.
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, core::PathError("write", name_, errno)};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
  std::string name_;
};

// Each part uses the one before it: the output takes the descriptor from f_, and the writer takes
// the output. Members are initialised in the order of their declaration, so the class must declare
// them in this order.
logFile::logFile(openedLog opened)
    : f_(std::move(opened.f)),
      name_(std::move(opened.name)),
      maxFileSize_(opened.maxFileSize),
      out_(std::make_unique<fdOutput>(f_.get(), name_)),
      w_(recordio::NewWriter(*out_)) {}

// Defined here because fdOutput, which a member owns, is a complete type only in this file.
logFile::~logFile() = default;

core::Error logFile::writeRecord(std::string_view record) {
  // Set before the write, so that even a failed one, which may have left bytes behind, is followed
  // by a real flush.
  needsFlush_ = true;
  return w_->WriteRecord(record).error();
}

// The limit is checked against what has been written, so a file may end somewhat above it; reuse()
// then refuses that file.
bool logFile::shouldRolloverNewFile() const { return w_->ApproximateSize() > maxFileSize_; }

// Works in two steps: the writer's buffer goes to the descriptor, then fsync pushes it to the
// disk. The mark is cleared after both succeed, so a failure leaves the next call with work to do.
core::Error logFile::flush() {
  if (!needsFlush_) return {};
  if (core::Error err = w_->Flush()) {
    logging::Errorf("recordio.Flush: %v", err);
    return err;
  }
  if (::fsync(f_.get()) != 0) {
    core::Error err = core::PathError("sync", name_, errno);
    logging::Errorf("os.File.Sync: %v", err);
    return err;
  }
  needsFlush_ = false;
  return {};
}

// Tears down in reverse order of use: writer, output, descriptor. This happens even if the flush
// failed, and its error is still returned. Closing the descriptor also gives up the file lock.
// Afterwards w_ is null, so no more records may be written.
core::Error logFile::close() {
  core::Error err = flush();
  w_.reset();
  out_.reset();
  f_.reset();
  return err;
}

}  // namespace tracesink
