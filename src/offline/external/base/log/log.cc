// Line formatting, the sink and file redirection of the setup command's log.
#include "offline/external/base/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/hooks/check_points.h"
#include "core/clock.h"
#include "core/component.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "offline/external/base/rand/rand.h"

namespace extlog {
namespace {

// Turns each log call into one prefixed line and writes it to a descriptor that can be swapped
// while the process runs. Debug, Info and Error pass through Write, which renders and escapes the
// fields, then picks a ready-made prefix and writes under the mutex of one process-wide state.
// Init, SetSink and OutputToFileWithPermission change that state, and the closer returned by the
// last one detaches the sink again. Prefixes start out empty, so Init or SetSink has to run before
// the first line for it to carry its pid, ID and level.
struct SinkState {
  std::mutex mu;
  int fd = STDOUT_FILENO;
  std::string request_id;
  // "[pid] [rid] [LEVEL] " per level, rebuilt whenever the sink changes.
  std::string prefix_debug, prefix_info, prefix_warn, prefix_error;
};

// Built on first use, so a line logged during static initialization already finds its state; the
// language makes concurrent first calls construct it once.
SinkState& State() {
  static SinkState* state = new SinkState;  // never destroyed: lines may come late at exit
  return *state;
}

// The pid is read here and not per line: a line shows the pid as of the last rebuild.
std::string MakePrefix(const std::string& rid, const char* level) {
  return core::Sprintf("[%d] [%s] [%s] ", static_cast<int>(getpid()), rid, level);
}

// The caller holds s.mu. Call this after any change to request_id, or lines keep the old ID.
void RebuildWriters(SinkState& s) {
  s.prefix_debug = MakePrefix(s.request_id, "DEBUG");
  s.prefix_info = MakePrefix(s.request_id, "INFO");
  s.prefix_warn = MakePrefix(s.request_id, "WARN");
  s.prefix_error = MakePrefix(s.request_id, "ERROR");
}

// "a/log.cc" has its slash at 1 and gives "log.cc"; a path without a slash comes back whole. The
// result points into `path`.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "2026/12/13 09:00:00 " in UTC (or local time for the start-up failure line).
std::string DateTime(bool utc) {
  std::time_t t = std::chrono::system_clock::to_time_t(core::Now());
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 11 print as 2025/12.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Write failures are ignored by design: the caller is never told.
void WriteAll(int fd, std::string_view data) { core::WriteAll(fd, data); }

// The text is built before the lock is taken: rendering may run a caller's function, and one that
// logs itself would deadlock on the non-recursive mutex.
void Write(Level level, std::string_view event, const Vs& fields, const std::source_location& loc) {
  if (level < kMinLevel) return;
  SinkState& s = State();
  // A record is one line: field values (and events naming them) may hold
  // outside text, which must not start a line of its own.
  std::string text =
      core::EscapeControls(fields.empty() ? std::string(event) : core::Sprintf("%s ### %s", event, MapToStr(fields)));
  std::lock_guard lock(s.mu);
  // A negative descriptor means the file was closed, and the line is dropped.
  if (s.fd < 0) return;
  const std::string& prefix = level == Level::kDebug  ? s.prefix_debug
                              : level == Level::kInfo ? s.prefix_info
                              : level == Level::kWarn ? s.prefix_warn
                                                      : s.prefix_error;
  std::string line = prefix + DateTime(true) +
                     core::Sprintf("%s:%d: ", BaseName(loc.file_name()), static_cast<int>(loc.line())) + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(s.fd, line);
}

}  // namespace

std::string Value::Render() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(const core::Error& e) const { return e.Message(); }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.data.size(); ++i) {
        if (i) out += ' ';
        // Without the cast a byte such as 0xff would print as -1 where char is signed, not 255.
        out += std::to_string(static_cast<unsigned char>(b.data[i]));
      }
      return out + "]";
    }
    std::string operator()(const std::vector<std::string>& list) const { return core::Sprintf("%v", list); }
    // Calling an empty std::function would throw, hence the check.
    std::string operator()(const std::function<std::string()>& f) const { return f ? f() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

// {"a", 1} and {"b", "x"} give "a=1, b=x". Names and values are joined unescaped; Write escapes
// the whole text.
std::string MapToStr(const Vs& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += core::Sprintf("%s=%v", fields[i].first, fields[i].second.Render());
  }
  return out;
}

void Debug(std::string_view event, const Vs& fields, std::source_location loc) {
  Write(Level::kDebug, event, fields, loc);
}
void Info(std::string_view event, const Vs& fields, std::source_location loc) {
  Write(Level::kInfo, event, fields, loc);
}
void Error(std::string_view event, const Vs& fields, std::source_location loc) {
  Write(Level::kError, event, fields, loc);
}

// The previous descriptor is not closed; that stays with its owner.
void SetSink(int fd) {
  SinkState& s = State();
  std::lock_guard lock(s.mu);
  s.fd = fd;
  RebuildWriters(s);
}

// The sink changes only after every step has succeeded, so a failure leaves logging where it was.
core::Result<Closer> OutputToFileWithPermission(const std::string& path, mode_t mode) {
  if (core::Error err = core::MkdirAll(core::DirPart(path), 0777)) {
    return core::New("failed creating logger sink-dir: " + err.Message());
  }
  auto opened = hooks::Open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (!opened.ok()) return core::New("failed opening logger sink-file: " + opened.error().Message());
  core::UniqueFd owned(*opened);
  // On the open descriptor, so the mode lands on the file we write to.
  if (fchmod(owned.get(), mode) != 0) {
    // Saved first, since the formatting calls below may overwrite errno.
    int err = errno;
    return core::New(core::Sprintf("failed chmod with perm: %v: ", core::ModeText(mode)) +
                     core::PathError("chmod", path, err).Message());
  }
  // From here the sink and the closer own it.
  const int fd = owned.release();
  SetSink(fd);
  // Shared, because copies of a std::function must agree that the file is closed; a second close
  // could hit an unrelated file that reuses the number.
  auto closed = std::make_shared<bool>(false);
  return Closer([fd, path, closed]() -> core::Error {
    SinkState& s = State();
    // Held through close(), so no other thread is writing to the descriptor as it goes away.
    std::lock_guard lock(s.mu);
    if (*closed) return core::New("failed closing log file: close " + path + ": file already closed");
    *closed = true;
    // Later lines are dropped rather than written to whatever reuses the number.
    if (s.fd == fd) s.fd = -1;
    if (close(fd) != 0) {
      return core::New("failed closing log file: " + core::PathError("close", path, errno).Message());
    }
    return core::Error();
  });
}

core::Result<Closer> OutputToFile(const std::string& path) { return OutputToFileWithPermission(path, 0644); }

const std::string& RequestID() { return State().request_id; }

// On failure there is no ID to build a prefix from, so the message goes straight to standard
// error, and _Exit ends the process without running exit handlers or static destructors.
void Init() {
  PRENDIX_COMPONENT_INIT("offline/external/base/log") {
    auto rid = extrand::CryptoString(3);
    if (!rid.ok()) {
      std::string line = DateTime(false) +
                         core::Sprintf("Failed generating random request-id. Error: %q\n", rid.error().Message());
      WriteAll(STDERR_FILENO, line);
      std::_Exit(1);
    }
    SinkState& s = State();
    std::lock_guard lock(s.mu);
    s.request_id = *rid;
    s.fd = STDOUT_FILENO;
    RebuildWriters(s);
  };
}

}  // namespace extlog
