// The summary file writer.
#include "offline/external/base/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/hooks/check_points.h"
#include "core/fileutil.h"
#include "core/syserror.h"
#include "offline/external/base/log/log.h"

namespace file {
namespace {

core::Error WriteFile(const std::string& path, std::string_view contents) {
  auto opened = hooks::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  if (core::Error err = core::WriteAll(fd, contents)) {
    const int errnum = core::As<core::SysError>(err)->errnum();
    close(fd);
    return core::PathError("write", path, errnum);
  }
  if (close(fd) != 0) return core::PathError("close", path, errno);
  return core::Error();
}

}  // namespace

core::Error FromStr(std::string_view contents, const std::string& path) {
  extlog::Debug("Writing file contents", {{"filepath", path}});
  if (core::Error err = core::MkdirAll(core::DirPart(path), 0777)) {
    extlog::Error("Failed creating dir-path for file to write to", {{"filepath", path}, {"error", err}});
    return err;
  }
  if (core::Error err = WriteFile(path, contents)) {
    extlog::Error("Failed writing file", {{"filepath", path}, {"error", err}});
    return err;
  }
  return core::Error();
}

}  // namespace file
