// The summary file writer: the new text goes to a temporary file beside the
// old one, flushed to disk, then renamed over it, so the file holds either
// the old text or the new one, whole.
#include "offline/external/base/file/file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hooks/check_points.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/random.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "offline/external/base/log/log.h"

namespace file {
namespace {

// Tries at a fresh temporary name before giving up: another name is only
// taken by a writer racing this one, or left by one that died.
constexpr int kTemporaryNameTries = 8;

// The file a replacement stands in for, as it is now.
struct Target {
  std::string path;     // a symbolic link's target, else the path itself
  bool exists = false;
  struct stat st {};
};

// Finds what `path` names and refuses what cannot be replaced: a directory or
// another kind of non-regular file, or a file the user may not write (checked
// by opening it for writing, without truncating it: a rename needs only the
// directory's permission, and must not replace what the user could not
// overwrite).
core::Result<Target> FindTarget(const std::string& path) {
  Target t;
  t.path = path;
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return t;
    return core::PathError("lstat", path, errno);
  }
  if (S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return core::PathError("open", path, errno);
    t.path = resolved;
  }
  if (stat(t.path.c_str(), &t.st) != 0) return core::PathError("stat", t.path, errno);
  if (S_ISDIR(t.st.st_mode)) return core::PathError("open", path, EISDIR);
  if (!S_ISREG(t.st.st_mode)) return core::Errorf("open %s: not a regular file", path);
  auto writable = hooks::Open(t.path, O_WRONLY | O_CLOEXEC, 0);
  if (!writable.ok()) return writable.error();
  close(*writable);
  t.exists = true;
  return t;
}

// A new, empty file beside `target` (0644 before the mask), under a name of
// its own.
core::Result<std::pair<std::string, core::UniqueFd>> CreateTemporary(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string prefix = target.substr(0, base) + "." + target.substr(base) + ".";
  core::Error last;
  for (int i = 0; i < kTemporaryNameTries; ++i) {
    std::string name = prefix + core::Sprintf("%x", core::Random()) + ".tmp";
    auto fd = hooks::Open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd.ok()) return std::make_pair(std::move(name), core::UniqueFd(*fd));
    last = fd.error();
    if (!core::As<core::SysError>(last) || core::As<core::SysError>(last)->errnum() != EEXIST) break;
  }
  return last;
}

// Writes `contents` to the open temporary file and flushes it to disk; an
// existing summary's permission is carried over. Errors name `target`.
core::Error FillTemporary(core::UniqueFd& fd, const Target& target, std::string_view contents) {
  if (target.exists && fchmod(fd.get(), target.st.st_mode & 07777) != 0) {
    return core::PathError("chmod", target.path, errno);
  }
  if (core::Error err = core::WriteAll(fd.get(), contents)) {
    const core::SysError* sys = core::As<core::SysError>(err);
    return sys ? core::PathError("write", target.path, sys->errnum()) : err;
  }
  if (fsync(fd.get()) != 0) return core::PathError("fsync", target.path, errno);
  if (close(fd.release()) != 0) return core::PathError("close", target.path, errno);
  return core::Error();
}

// Replaces `path` with `contents` whole, or leaves it as it was.
core::Error ReplaceFile(const std::string& path, std::string_view contents) {
  auto target = FindTarget(path);
  if (!target.ok()) return target.error();
  auto temporary = CreateTemporary(target->path);
  if (!temporary.ok()) return temporary.error();
  auto& [name, fd] = *temporary;
  core::Error err = FillTemporary(fd, *target, contents);
  if (!err) err = hooks::Rename(name, target->path);
  if (err) {
    fd.reset();
    // The error is the one that stopped the save; a temporary file that
    // cannot be removed as well is left behind under its hidden name.
    hooks::Remove(name);
  }
  return err;
}

}  // namespace

core::Error FromStr(std::string_view contents, const std::string& path) {
  extlog::Debug("Writing file contents", {{"filepath", path}});
  if (core::Error err = core::MkdirAll(core::DirPart(path), 0777)) {
    extlog::Error("Failed creating dir-path for file to write to", {{"filepath", path}, {"error", err}});
    return err;
  }
  if (core::Error err = ReplaceFile(path, contents)) {
    extlog::Error("Failed writing file", {{"filepath", path}, {"error", err}});
    return err;
  }
  return core::Error();
}

}  // namespace file
