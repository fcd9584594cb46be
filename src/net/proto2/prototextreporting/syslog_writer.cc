// The system-log client of the reports: local datagram sockets only.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/log/settings.h"
#include "core/format.h"
#include "core/syserror.h"
#include "core/unix_socket.h"
#include "net/proto2/prototextreporting/prototextreporting.h"

namespace prototextreporting {
namespace {

std::string ProgramTag() {
  const std::vector<std::string> args = logging::CommandLineArgs();
  return args.empty() ? "" : args[0];
}

// "Jan _2 15:04:05": abbreviated month, blank-padded day, time of day.
std::string StampOf(core::Time when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // The reentrant form fills a local struct, so report tasks on several threads do not share a
  // result buffer.
  localtime_r(&seconds, &local);
  char text[32];
  // On a zero return the buffer's contents are unspecified, so they must not be returned.
  if (std::strftime(text, sizeof(text), "%b %e %H:%M:%S", &local) == 0) return "";
  return text;
}

core::Error SendRecord(int fd, const std::string& record, const std::string& path) {
  // One send is one datagram and so one record, which is why there is no loop for partial writes.
  // MSG_NOSIGNAL turns a broken connection into an error code instead of a SIGPIPE that could end
  // the process.
  const ssize_t n = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
  if (n < 0) return core::PathError("write unixgram", path, errno);
  return core::Error();
}

}  // namespace

std::string SyslogRecord(int priority, core::Time when, std::string_view tag, int64_t pid, std::string_view text) {
  const std::string_view newline = text.ends_with('\n') ? "" : "\n";
  return core::Sprintf("<%d>%s %s[%d]: %s%s", priority, StampOf(when), tag, pid, text, newline);
}

core::Error SyslogWriter::Write(std::string_view text) {
  // Built once, so a retry sends the same bytes with the same time.
  const std::string record = SyslogRecord(kReportPriority, core::Now(), tag_, ::getpid(), text);
  // An Error tests false on success, so this returns once the record is sent.
  if (fd_.valid() && !SendRecord(fd_.get(), record, path_)) return core::Error();
  fd_ = core::DialUnix(SOCK_DGRAM, path_, /*abstract=*/false);
  if (!fd_.valid()) return core::PathError("dial unixgram", path_, errno);
  // A failure here goes to the caller; there is no third attempt.
  return SendRecord(fd_.get(), record, path_);
}

core::Result<SyslogWriter> connectSyslogServer(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // A path that fails is skipped without a trace, and an empty list falls straight through to
    // the error.
    core::UniqueFd fd = core::DialUnix(SOCK_DGRAM, path, /*abstract=*/false);
    if (fd.valid()) return SyslogWriter(path, std::move(fd), ProgramTag());
  }
  return core::Errorf("cannot connect to the syslog server");
}

}  // namespace prototextreporting
