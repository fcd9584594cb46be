// The file and dial check points and the operations that pass through them.
#include "base/hooks/check_points.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/hooks/process_exit.h"
#include "core/format.h"
#include "core/syserror.h"

namespace hooks {
namespace {

// `mu` guards both functions. Users copy a check out under the lock and call it afterwards.
struct CheckPoints {
  std::mutex mu;
  FileCheck file;
  DialCheck dial;
};

CheckPoints& Points() {
  // Never destroyed, so operations during process exit can still consult the checks.
  static auto* points = new CheckPoints;
  return *points;
}

// Returns a copy so that the check runs without the mutex. A check that itself calls Open would
// otherwise block on the lock its own thread holds.
FileCheck InstalledFileCheck() {
  std::lock_guard lock(Points().mu);
  return Points().file;
}

// Runs the file check; a refusal comes back wrapped as `op path: err`.
core::Error CheckPath(std::string_view op_name, int permission, std::string_view path, int64_t op,
                      const std::vector<std::string>& args) {
  FileCheck check = InstalledFileCheck();
  // With no check installed the operation is allowed; an empty error means no refusal.
  if (!check) return {};
  core::Error err = check(permission, path, op, args);
  if (!err) return {};
  return core::Errorf("%s %s: %w", op_name, path, err);
}

// The same for operations on two names: `op old new: err`.
core::Error CheckLink(std::string_view op_name, std::string_view old_name, std::string_view new_name, int64_t op) {
  FileCheck check = InstalledFileCheck();
  if (!check) return {};
  // The check sees the new name as its path and the old one as an argument: renaming "a" to "b"
  // asks for write permission on "b" with the arguments {"a"}.
  core::Error err = check(WritePermission, new_name, op, {std::string(old_name)});
  if (!err) return {};
  return core::Errorf("%s %s %s: %w", op_name, old_name, new_name, err);
}

int PermissionOfOpenFlags(int flags) {
  // The access mode is a field to be masked out, not a set of independent bits: read-only is 0 on
  // Linux and cannot be tested with `&`. O_WRONLY | O_CREAT gives write permission alone.
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return WritePermission;
    case O_RDWR:
      return ReadPermission | WritePermission;
    default:
      return ReadPermission;
  }
}

}  // namespace

void SetFileHook(FileCheck check) {
  std::unique_lock lock(Points().mu);
  if (Points().file) {
    // Unlocked first so that nothing run by Panic can block on this mutex. The check installed
    // earlier stays in place.
    lock.unlock();
    Panic("SetFileHook called more than once");
  }
  Points().file = std::move(check);
}

void SetDialHook(DialCheck check) {
  std::unique_lock lock(Points().mu);
  if (Points().dial) {
    lock.unlock();
    Panic("SetDialHook called more than once");
  }
  Points().dial = std::move(check);
}

core::Result<int> Open(std::string_view path, int flags, mode_t mode) {
  // Checked before the system call, so a refused open has no effect, not even the creation of a
  // file through O_CREAT.
  if (core::Error err = CheckPath("open", PermissionOfOpenFlags(flags), path, OpenOp, {})) return err;
  // A string_view need not end in a null byte, which the system call requires.
  const std::string p(path);
  // O_CLOEXEC is added whatever the caller passed, so the descriptor does not leak into programs
  // started by exec.
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return core::PathError("open", path, errno);
  return fd;
}

core::Error Remove(std::string_view path) {
  if (core::Error err = CheckPath("remove", DeletePermission, path, RemoveOp, {})) return err;
  const std::string p(path);
  // On POSIX this removes empty directories as well as files.
  if (std::remove(p.c_str()) != 0) return core::PathError("remove", path, errno);
  return {};
}

core::Error Symlink(std::string_view target, std::string_view link) {
  if (core::Error err = CheckLink("symlink", target, link, SymlinkOp)) return err;
  // The temporary strings live until the end of the full expression, so both pointers are valid
  // throughout the call.
  if (::symlink(std::string(target).c_str(), std::string(link).c_str()) != 0) {
    return core::Errorf("symlink %s %s: %s", target, link, core::ErrnoText(errno));
  }
  return {};
}

core::Error Rename(std::string_view old_path, std::string_view new_path) {
  if (core::Error err = CheckLink("rename", old_path, new_path, RenameOp)) return err;
  // An existing file at the new path is replaced, which the write check on that path covers.
  if (std::rename(std::string(old_path).c_str(), std::string(new_path).c_str()) != 0) {
    return core::Errorf("rename %s %s: %s", old_path, new_path, core::ErrnoText(errno));
  }
  return {};
}

core::Error CheckStartProcess(std::string_view program, std::string_view dir, const std::vector<std::string>& argv) {
  // The directory goes ahead of the program's arguments: dir "/tmp" with argv {"ls", "-l"} gives
  // {"/tmp", "ls", "-l"}. This function only asks; starting the process is left to the caller.
  std::vector<std::string> args{std::string(dir)};
  args.insert(args.end(), argv.begin(), argv.end());
  return CheckPath("fork/exec", ExecPermission, program, StartProcessOp, args);
}

core::Error CheckDial(std::string_view network, std::string_view address) {
  DialCheck check;
  {
    std::lock_guard lock(Points().mu);
    // Copied under the lock and called outside it, as with the file check.
    check = Points().dial;
  }
  if (!check) return {};
  core::Error err = check(network, address);
  if (!err) return {};
  return core::Errorf("dial %s: %w", network, err);
}

}  // namespace hooks
