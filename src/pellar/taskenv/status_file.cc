// The status writer: the task's status text replaces the STATUS file of
// VELMOR_STATUS_DIR as a whole, through STATUS.new and a rename.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/hooks/check_points.h"
#include "base/hooks/stdlog.h"
#include "base/hooks/taskstatus.h"
#include "core/component.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/syserror.h"
#include "pellar/taskenv/taskenv.h"

namespace pellarletlib {
namespace {

// The node agent's limit; it cuts longer text itself.
constexpr size_t kStatusLimit = 2048;
// Applies only when the file is created, and the process umask still takes bits away.
constexpr mode_t kStatusFileMode = 0666;

// Never destroyed, so a status set during static destruction at exit still finds a live mutex.
std::mutex& StatusLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// A write may take only part of the text, so the loop drops what was written and goes on with the
// rest. An interrupted write is repeated; an empty text writes nothing and succeeds.
core::Error WriteAll(int fd, std::string_view path, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

void SetStatus(std::string_view status) {
  if (status.size() > kStatusLimit) {
    hooks::StdLogPrint(core::Sprintf("WARNING: status length (%v) exceeds Pellar slave limit %v; will be truncated",
                                     status.size(), kStatusLimit));
  }
  // Held through the rename, because every caller in the process uses the same STATUS.new. The
  // length warning above comes before the lock and before the directory is known, so it also
  // appears when nothing is written.
  std::lock_guard lock(StatusLock());
  const char* dir = std::getenv("VELMOR_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string final_path = core::CleanPath(std::string(dir) + "/STATUS");
  const std::string temp_path = core::CleanPath(std::string(dir) + "/STATUS.new");

  auto fd = hooks::Open(temp_path, O_RDWR | O_CREAT | O_TRUNC, kStatusFileMode);
  if (!fd.ok()) {
    hooks::StdLogPrint(core::Sprintf("pellarletlib.SetStatus: failed opening %v: %v", temp_path, fd.error()));
    return;
  }
  const core::Error write_err = WriteAll(*fd, temp_path, status);
  ::close(*fd);  // a close error changes nothing: the rename decides
  // Returning before the rename leaves the previous STATUS untouched; the partial STATUS.new stays
  // until the next call truncates it.
  if (write_err) {
    hooks::StdLogPrint(core::Sprintf("pellarletlib.SetStatus: failed writing to %v: %v", temp_path, write_err));
    return;
  }
  // Both names are in one directory, so the rename swaps the file in one step and a reader sees
  // either the old or the new text.
  if (core::Error err = hooks::Rename(temp_path, final_path)) {
    hooks::StdLogPrint(
        core::Sprintf("pellarletlib.SetStatus: failed renaming %v to %v: %v", temp_path, final_path, err));
  }
}

void InitTaskEnv() {
  PRENDIX_COMPONENT_INIT("pellar/taskenv") { taskstatus::Hook().Replace(SetStatus); };
}

}  // namespace pellarletlib
