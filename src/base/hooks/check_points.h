// The platform layer's check points before file operations, child-process
// starts and outgoing connections. Each holds at most one check, installed
// once during static initialisation; our own file, exec and connect helpers
// call the wrappers below before they act.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace hooks {

// The permission a file operation needs.
enum Permission : int {
  ReadPermission = 1,
  WritePermission = 2,
  DeletePermission = 4,
  ExecPermission = 8,
  AnyPermission = 15,
};

// The operation of a file check.
enum FileOp : int64_t {
  StartProcessOp = 1,
  OpenOp = 2,
  RemoveOp = 4,
  SymlinkOp = 8,
  LinkOp = 16,
  RenameOp = 32,
};

// (permission, path, operation, arguments) → nil to allow.
using FileCheck = std::function<core::Error(int, std::string_view, int64_t, const std::vector<std::string>&)>;
// (network, address) → nil to allow.
using DialCheck = std::function<core::Error(std::string_view, std::string_view)>;

// Installs the check; a second installation is an unrecoverable failure.
void SetFileHook(FileCheck check);
void SetDialHook(DialCheck check);

// open(2) after the file check (permission from the access mode); a refusal
// reads "open <path>: <check's error>".
core::Result<int> Open(std::string_view path, int flags, mode_t mode);
// remove(3) after the check; "remove <path>: <error>".
core::Error Remove(std::string_view path);
// symlink(2) after the check on the new link's name; "symlink <target> <link>: <error>".
core::Error Symlink(std::string_view target, std::string_view link);
// rename(2) after the check on the new name; "rename <old> <new>: <error>".
core::Error Rename(std::string_view old_path, std::string_view new_path);
// The check before starting `program` in `dir` (empty: inherited) with `argv`;
// "fork/exec <program>: <error>".
core::Error CheckStartProcess(std::string_view program, std::string_view dir, const std::vector<std::string>& argv);
// The check at the start of every outgoing connection attempt;
// "dial <network>: <error>".
core::Error CheckDial(std::string_view network, std::string_view address);

}  // namespace hooks
