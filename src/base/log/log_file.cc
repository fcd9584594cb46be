// Log-file creation, naming, header and trailer, and size rotation.
#include "base/log/log_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/build/build_info.h"
#include "base/log/dispatch.h"
#include "base/log/settings.h"
#include "base/log/write_all.h"
#include "core/env.h"
#include "core/format.h"

namespace logging {
namespace {

// Turns a tag and a time into a new file on disk and keeps a buffered, size-limited writer over
// it. Create takes the given directory or walks the candidates from LogDirs, and CreateIn opens
// the file and repoints the links. SyncBuffer::RotateFile must succeed before the first Write,
// since it supplies the descriptor, the buffer and the header; later Write calls it at the size
// limit. The class takes no lock itself, so callers must serialise calls on one object.
constexpr mode_t kFileMode = 0666;

struct tm LocalTm(core::Time t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

int64_t UnixSeconds(core::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads errno, so call it straight after the failing system call, before anything can overwrite
// it.
core::Error Errno(std::string_view op, const std::string& path) {
  return core::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// Replaces `link` by a symbolic link to `target`; failures are ignored.
void ReplaceLink(const std::string& link, const std::string& target) {
  (void)::unlink(link.c_str());
  (void)::symlink(target.c_str(), link.c_str());
}

core::Result<CreatedFile> CreateIn(std::string_view dir, std::string_view tag, core::Time time) {
  const std::string name = LogFileName(tag, time);
  CreatedFile f;
  f.path = std::string(dir) + "/" + name;
  // O_EXCL makes open fail when the name exists, so an earlier log is not reopened. The umask
  // narrows the mode.
  f.fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (f.fd < 0) return Errno("open", f.path);
  const std::string link_name = Facts().program + "." + std::string(tag);
  // The target is the bare name, which resolves against the link's own directory. The link in
  // log_link lies elsewhere and gets the path.
  ReplaceLink(std::string(dir) + "/" + link_name, name);
  const std::string& link_dir = CurrentSettings().log_link;
  if (!link_dir.empty()) ReplaceLink(link_dir + "/" + link_name, f.path);
  return f;
}

}  // namespace

std::string LogFileName(std::string_view tag, core::Time time) {
  const struct tm tm = LocalTm(time);
  const ProcessFacts& f = Facts();
  // The stamp has one-second resolution: the same tag, process and second give the same name,
  // which CreateIn refuses. tm_year counts from 1900 and tm_mon from 0, so 124 and 1 print as
  // 202402.
  return core::Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", f.program, f.host, f.user_name, tag,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, f.pid);
}

std::vector<std::string> ComputeLogDirs() {
  std::vector<std::string> candidates = {CurrentSettings().log_dir};
  for (const char* var : {"TEST_TMPDIR", "TMPDIR", "TMP"}) {
    candidates.push_back(core::Getenv(var));
  }
  for (std::string& d : FixedLogDirs()()) candidates.push_back(std::move(d));
  std::vector<std::string> dirs;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    if (c[0] == '/') {
      dirs.push_back(c);
      continue;
    }
    // The error code keeps absolute() from throwing; an entry that fails is dropped.
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(c, ec);
    if (!ec) dirs.push_back(abs.lexically_normal().string());
  }
  return dirs;
}

core::Replaceable<std::vector<std::string>()>& FixedLogDirs() {
  static auto* op = new core::Replaceable<std::vector<std::string>()>(
      [] { return std::vector<std::string>{"/export/hda3/tmp", "/tmp"}; });
  return *op;
}

const std::vector<std::string>& LogDirs() {
  // Never freed, so the reference stays valid during process exit. Later changes to log_dir or the
  // environment have no effect.
  static const std::vector<std::string>* dirs = new std::vector<std::string>(ComputeLogDirs());
  return *dirs;
}

core::Result<CreatedFile> Create(std::string_view tag, core::Time time, std::string_view directory) {
  if (!InitBegun()) return core::New("log: Create called before velmor.Init");
  if (!directory.empty()) {
    auto f = CreateIn(directory, tag, time);
    if (!f.ok()) return core::Errorf("log: cannot create log: %v", f.error());
    return f;
  }
  const std::vector<std::string>& dirs = LogDirs();
  if (dirs.empty()) return core::New("log: no log dirs");
  core::Error last;
  for (const std::string& dir : dirs) {
    auto f = CreateIn(dir, tag, time);
    if (f.ok()) return f;
    last = f.error();
  }
  return core::Errorf("log: cannot create log: %v", last);
}

std::string FileHeader(core::Time now, std::string_view previous) {
  const struct tm tm = LocalTm(now);
  std::string h;
  const std::string created = core::Sprintf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  h += core::Sprintf("Log file created at: %s\n", created);
  h += core::Sprintf("Running on machine: %s\n", Facts().host);
  h += core::Sprintf("Binary: Built on %s (%d)\n", build::TimePST(), build::TimeSeconds());
  h += core::Sprintf("Binary: Built at %s\n", build::Values().build_info);
  h += core::Sprintf("Binary: Built with %s %s for %s/%s\n", build::kCompilerName, build::CompilerVersion(),
                     build::kOS, build::kArch);
  h += core::Sprintf("Previous log: %s\n", previous.empty() ? std::string_view("<none>") : previous);
  h += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return h;
}

SyncBuffer::~SyncBuffer() {
  if (fd_ >= 0) {
    (void)Flush();
    ::close(fd_);
  }
}

void SyncBuffer::FinishCurrent(const std::string& next_path) {
  (void)Flush();
  (void)WriteAll(fd_, "Next log: " + next_path + "\nCONTINUED IN NEXT FILE\n");
  ::close(fd_);
  fd_ = -1;
}

core::Error SyncBuffer::RotateFile(core::Time now) {
  // Creation comes before FinishCurrent because the old file's trailer names the new path.
  auto created = Create(tag_, now);
  made_at_ = now;
  std::string previous;
  if (fd_ >= 0) {
    previous = names_.empty() ? std::string() : names_.back();
    FinishCurrent(created.ok() ? created->path : std::string());
  }
  nbytes_ = 0;
  buffered_ = 0;
  if (!created.ok()) {
    // An empty name marks the failed attempt; fd_ is -1 here, so Write reports an error until a
    // rotation succeeds.
    names_.emplace_back();
    return created.error();
  }
  fd_ = created->fd;
  names_.push_back(created->path);
  buffer_.resize(kFileBufferBytes);
  return WriteHeader(now, previous);
}

core::Error SyncBuffer::WriteHeader(core::Time now, const std::string& previous) {
  const std::string header = FileHeader(now, previous);
  // The header bypasses the empty buffer but counts towards the rotation size.
  nbytes_ += header.size();
  return WriteAll(fd_, header);
}

core::Error SyncBuffer::Write(std::string_view data) {
  if (nbytes_ + data.size() >= CurrentSettings().max_size) {
    const core::Time now = LogClock()();
    // Rotating twice in one clock second would produce the same file name and fail, so the file
    // may outgrow max_size until the second changes.
    if (now - made_at_ > std::chrono::seconds(1) || UnixSeconds(now) != UnixSeconds(made_at_)) {
      if (core::Error err = RotateFile(now)) return err;
    }
  }
  if (fd_ < 0) return core::New("log: no current log file");
  // Flushing first keeps the byte order. With 262000 bytes buffered, 200 more exceed 262144, so
  // the buffer is emptied and the 200 start at offset 0; data as large as the whole buffer goes
  // straight to the file.
  if (buffered_ + data.size() > buffer_.size()) {
    if (core::Error err = Flush()) return err;
    if (data.size() >= buffer_.size()) {
      nbytes_ += data.size();
      return WriteAll(fd_, data);
    }
  }
  std::memcpy(buffer_.data() + buffered_, data.data(), data.size());
  buffered_ += data.size();
  nbytes_ += data.size();
  return {};
}

core::Error SyncBuffer::Flush() {
  if (fd_ < 0 || buffered_ == 0) return {};
  const core::Error err = WriteAll(fd_, std::string_view(buffer_.data(), buffered_));
  // Cleared even after a failed write, so those bytes are not sent again.
  buffered_ = 0;
  return err;
}

// The caller owns the duplicate, which stays usable when a rotation closes fd_.
int SyncBuffer::DupFile() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

}  // namespace logging
