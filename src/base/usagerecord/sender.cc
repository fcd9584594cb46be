// The background sender of the usage record: the usage-log daemon on corporate
// workstations, otherwise the system log, at most once a day per program and
// user as recorded by a marker file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/usagerecord/usage_record.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"

namespace usagerecord {
namespace {

// Delivers one usage record over a Unix socket and remembers the delivery attempt in a marker
// file. SyslogOnStart first tries the daemon if the host name has a listed suffix, and a success
// there ends the work without touching any marker. Otherwise shouldLog checks the marker's
// directory and age, the line goes to the first system-log socket that connects, and the marker is
// renewed. Failures only choose the next step or end the work; none reaches the caller.
constexpr std::string_view kDevLog = "/dev/log";
constexpr std::string_view kVarRunSyslog = "/var/run/syslog";
constexpr std::string_view kTmp = "/tmp";
constexpr std::string_view kCorpHostSuffix = ".corp.velmor.net";
constexpr std::string_view kDeskHostSuffix = ".desk.velmor.net";
constexpr std::string_view kDaemonSocket = "velmor-usagelogd";
// The number is the user id, so user 1000 gets "initvelmor_syslog_dir.1000" and users do not share
// markers.
constexpr std::string_view kMarkerDirFormat = "initvelmor_syslog_dir.%d";
constexpr mode_t kMarkerDirMode = 0700;
constexpr mode_t kMarkerFileMode = 0600;
constexpr mode_t kPermissionBits = 0777;
constexpr auto kWriteTimeLimit = std::chrono::seconds(1);
constexpr auto kResendAfter = std::chrono::hours(24);
// Datagram first: that is what the system-log daemon reads.
constexpr int kSocketKinds[] = {SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET};

// Bounds how long a send may block when the receiver does not drain its socket. Must be called
// before the send it is to limit.
void SetWriteDeadline(int fd) {
  const timeval limit{.tv_sec = std::chrono::seconds(kWriteTimeLimit).count(), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

bool EndsWithAny(std::string_view text, const std::vector<std::string>& suffixes) {
  for (const std::string& suffix : suffixes) {
    if (text.ends_with(suffix)) return true;
  }
  return false;
}

// Makes a single send. A short count is reported as an error too, which makes SyslogOnStart fall
// back to the system log.
core::Error sendToDaemon(std::string_view socket_name, const std::string& text) {
  const core::UniqueFd fd = core::DialUnix(SOCK_STREAM, socket_name, /*abstract=*/true);
  if (!fd.valid()) return core::PathError("dial unix", socket_name, errno);
  SetWriteDeadline(fd.get());
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default end
  // the whole program.
  const ssize_t n = send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
  if (n < 0) return core::PathError("write unix", socket_name, errno);
  if (static_cast<size_t>(n) < text.size()) return core::Errorf("wrote only %d out of %d", n, text.size());
  return {};
}

// Flattens the path into one file name, so the marker lies directly in the marker directory:
// "//a/b:c" becomes "__a_b:c".
std::string MarkerName(std::string_view program_path) {
  std::string name(program_path);
  for (char& c : name) {
    if (c == '/' || c == '.') c = '_';
  }
  return name;
}

// Whether `dir` is a real directory of `uid` with permission bits exactly 0700.
bool PrivateDirectory(const std::string& dir, uid_t uid) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a symbolic link and accept the directory
  // behind it.
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & kPermissionBits) == kMarkerDirMode;
}

bool SentWithinADay(const std::string& marker) {
  struct stat st {};
  // A marker that cannot be read counts as not sent, which is the normal state on a first start.
  if (stat(marker.c_str(), &st) != 0) return false;
  const core::Time modified = core::Time(std::chrono::duration_cast<core::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The comparison is strict, so a marker exactly 24 hours old no longer holds the record back.
  return modified > core::Now() - kResendAfter;
}

// Creates or truncates the marker so that its modification time becomes now.
void TouchMarker(const std::string& marker) {
  // The mode applies only when the file is created; an existing marker keeps its permissions and
  // just gets a new time.
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMarkerFileMode);
  if (fd >= 0) close(fd);
}

void SendSyslogLine(const std::vector<std::string>& paths, const Log& record) {
  const core::UniqueFd fd(openSyslog(paths));
  // With no socket to be had the line is dropped, and the caller still renews the marker.
  if (!fd.valid()) return;
  SetWriteDeadline(fd.get());
  const std::string line = SyslogLine(record);
  (void)send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace

core::Replaceable<Endpoints()>& EndpointsOp() {
  static auto* op = new core::Replaceable<Endpoints()>([] {
    return Endpoints{
        .syslog_paths = {std::string(kDevLog), std::string(kVarRunSyslog)},
        .marker_root = std::string(kTmp),
        .corp_host_suffixes = {std::string(kCorpHostSuffix), std::string(kDeskHostSuffix)},
        .daemon_socket = std::string(kDaemonSocket),
    };
  });
  return *op;
}

// The decision starts with send false, so each early return suppresses the record while still
// naming the marker. The marker itself is only read here; writing it is left to SyslogOnStart.
MarkerDecision shouldLog(std::string_view program_path, std::string_view directory) {
  const uid_t uid = getuid();
  const std::string dir = std::string(directory) + "/" + core::Sprintf(kMarkerDirFormat, uid);
  MarkerDecision decision{.marker = dir + "/" + MarkerName(program_path)};
  if (core::MkdirAll(dir, kMarkerDirMode)) return decision;
  // Checked even after MkdirAll succeeds, because the directory may have existed before with
  // another owner or mode.
  if (!PrivateDirectory(dir, uid)) return decision;
  decision.send = !SentWithinADay(decision.marker);
  return decision;
}

int openSyslog(const std::vector<std::string>& paths) {
  for (const int kind : kSocketKinds) {
    for (const std::string& path : paths) {
      core::UniqueFd fd = core::DialUnix(kind, path, /*abstract=*/false);
      // Ownership passes to the caller, who must close the descriptor; SendSyslogLine does so
      // through its UniqueFd.
      if (fd.valid()) return fd.release();
    }
  }
  return -1;
}

void SyslogOnStart(const Log& record) {
  const Endpoints endpoints = EndpointsOp()();
  // The suffix test comes first, so other hosts never dial the daemon. An error converts to true,
  // hence the negation means the daemon took the whole text.
  if (EndsWithAny(record.HostName, endpoints.corp_host_suffixes) &&
      !sendToDaemon(endpoints.daemon_socket, Message(record, true))) {
    return;
  }
  const MarkerDecision decision = shouldLog(record.LogPath, endpoints.marker_root);
  if (!decision.send) return;
  SendSyslogLine(endpoints.syslog_paths, record);
  // Renewed whether or not the line got through, so a machine without a system log tries once a
  // day and not at every start.
  TouchMarker(decision.marker);
}

}  // namespace usagerecord
