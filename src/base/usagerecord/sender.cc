// The background sender of the usage record: the usage-log daemon on corporate
// workstations, otherwise the system log, at most once a day per program and
// user as recorded by a marker file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "base/usagerecord/usage_record.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/syserror.h"

namespace usagerecord {
namespace {

constexpr std::string_view kDevLog = "/dev/log";
constexpr std::string_view kVarRunSyslog = "/var/run/syslog";
constexpr std::string_view kTmp = "/tmp";
constexpr std::string_view kCorpHostSuffix = ".corp.velmor.net";
constexpr std::string_view kDeskHostSuffix = ".desk.velmor.net";
constexpr std::string_view kDaemonSocket = "velmor-usagelogd";
constexpr std::string_view kMarkerDirFormat = "initvelmor_syslog_dir.%d";
constexpr mode_t kMarkerDirMode = 0700;
constexpr mode_t kMarkerFileMode = 0600;
constexpr mode_t kPermissionBits = 0777;
constexpr auto kWriteTimeLimit = std::chrono::seconds(1);
constexpr auto kResendAfter = std::chrono::hours(24);
// Datagram first: that is what the system-log daemon reads.
constexpr int kSocketKinds[] = {SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET};

// Closes the descriptor it holds when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills `addr` for a path, or for an abstract name when `abstract` is set;
// answers the address length, 0 when the name does not fit.
socklen_t UnixAddress(std::string_view name, bool abstract, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // A path needs its terminating zero; an abstract name is counted by length.
  if (name.size() + offset + (abstract ? 0 : 1) > sizeof(addr.sun_path)) return 0;
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
}

int Connect(int kind, std::string_view name, bool abstract) {
  sockaddr_un addr;
  const socklen_t len = UnixAddress(name, abstract, addr);
  if (len == 0) return -1;
  const int fd = socket(AF_UNIX, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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

core::Error sendToDaemon(std::string_view socket_name, const std::string& text) {
  const OwnedFd fd(Connect(SOCK_STREAM, socket_name, /*abstract=*/true));
  if (fd.get() < 0) return core::PathError("dial unix", socket_name, errno);
  SetWriteDeadline(fd.get());
  const ssize_t n = send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
  if (n < 0) return core::PathError("write unix", socket_name, errno);
  if (static_cast<size_t>(n) < text.size()) return core::Errorf("wrote only %d out of %d", n, text.size());
  return {};
}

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
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & kPermissionBits) == kMarkerDirMode;
}

bool SentWithinADay(const std::string& marker) {
  struct stat st {};
  if (stat(marker.c_str(), &st) != 0) return false;
  const core::Time modified = core::Time(std::chrono::duration_cast<core::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified > core::Now() - kResendAfter;
}

// Creates or truncates the marker so that its modification time becomes now.
void TouchMarker(const std::string& marker) {
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMarkerFileMode);
  if (fd >= 0) close(fd);
}

void SendSyslogLine(const std::vector<std::string>& paths, const Log& record) {
  const OwnedFd fd(openSyslog(paths));
  if (fd.get() < 0) return;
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

MarkerDecision shouldLog(std::string_view program_path, std::string_view directory) {
  const uid_t uid = getuid();
  const std::string dir = std::string(directory) + "/" + core::Sprintf(kMarkerDirFormat, uid);
  MarkerDecision decision{.marker = dir + "/" + MarkerName(program_path)};
  if (core::MkdirAll(dir, kMarkerDirMode)) return decision;
  if (!PrivateDirectory(dir, uid)) return decision;
  decision.send = !SentWithinADay(decision.marker);
  return decision;
}

int openSyslog(const std::vector<std::string>& paths) {
  for (const int kind : kSocketKinds) {
    for (const std::string& path : paths) {
      const int fd = Connect(kind, path, /*abstract=*/false);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

void SyslogOnStart(const Log& record) {
  const Endpoints endpoints = EndpointsOp()();
  if (EndsWithAny(record.HostName, endpoints.corp_host_suffixes) &&
      !sendToDaemon(endpoints.daemon_socket, Message(record, true))) {
    return;
  }
  const MarkerDecision decision = shouldLog(record.LogPath, endpoints.marker_root);
  if (!decision.send) return;
  SendSyslogLine(endpoints.syslog_paths, record);
  TouchMarker(decision.marker);
}

}  // namespace usagerecord
